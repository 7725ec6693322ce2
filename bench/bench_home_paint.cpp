// Painting the home window's pages that show computers' names (page 0's
// recent card, "Conexões Recentes", "Computadores Salvos") with a name of
// 1 MB, against the same pages with short names, measured in
// the same run. Aim: ratio <= 1.5, a name costs what a row shows of it.
#include <cairo.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "mac/home.h"

namespace {

using SurfacePtr = std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)>;
using CairoPtr = std::unique_ptr<cairo_t, decltype(&cairo_destroy)>;

HomeState with_names(std::uint8_t page, const std::string& first_name) {
    HomeState s = home::init_state();
    s.page = page;
    s.own_id = "512345678";
    s.access_password = "k3m9pa";
    s.server_state = ServerState::Online;
    s.presence_known = true;
    s.history_entries.push_back({"300000000", first_name});
    for (int i = 1; i < 5; ++i) s.history_entries.push_back({fmt::format("{}", 300000000 + i), fmt::format("Sala {}", i)});
    return s;
}

// The best of `rounds` paints, in seconds.
double best_paint(cairo_t* cr, const HomeState& s, int rounds) {
    double best = 1e9;
    for (int i = 0; i < rounds; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        draw::paint_home(cr, s);
        cairo_surface_flush(cairo_get_target(cr));
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 10;
    std::string huge;
    while (huge.size() < (std::size_t{1} << 20)) huge += "Escritório Central ";
    huge.resize(std::size_t{1} << 20);

    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_RGB24, draw::kHomeWidth, draw::kHomeHeight),
                       cairo_surface_destroy);
    CairoPtr cr(cairo_create(surface.get()), cairo_destroy);
    draw::paint_home(cr.get(), with_names(page::kHome, "Sala 0"));  // pictures decoded, fonts loaded

    std::printf("home window %dx%d, best of %d paints:\n", draw::kHomeWidth, draw::kHomeHeight, rounds);
    const struct {
        std::uint8_t page;
        const char* name;
    } pages[] = {{page::kHome, "Início"}, {page::kRecent, "Conexões Recentes"}, {page::kSaved, "Computadores Salvos"}};
    double worst = 0;
    for (const auto& p : pages) {
        const double t_short = best_paint(cr.get(), with_names(p.page, "Sala 0"), rounds);
        const double t_huge = best_paint(cr.get(), with_names(p.page, huge), rounds);
        worst = std::max(worst, t_huge / t_short);
        std::printf("  %-20s short names %.2f ms, a name of 1 MB %.2f ms, ratio %.2f\n", p.name, t_short * 1e3,
                    t_huge * 1e3, t_huge / t_short);
    }
    std::printf("  worst ratio %.2f (aim <= 1.5)\n", worst);
    return 0;
}

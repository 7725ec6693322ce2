// The file self-test against a host session worker through the test relay:
// the real program on the command line, and the same run in-process with
// short waits for a step that fails.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "engine_instance.h"
#include "engine_support.h"
#include "mac/filetest.h"
#include "process.h"
#include "temp_home.h"

using namespace std::chrono_literals;
using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Splits on '\n' with getline, so a final newline adds no empty entry: "a\nb\n" gives two lines,
// and a text without the final newline still yields its last line.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Members are built in declaration order, so root exists before the two ScopedEnv values point
// HOME and APPDATA into it, and before the host Instance, built in the constructor body, starts.
struct FileTestE2E : ::testing::Test {
    TempDir root;
    ScopedEnv appdata{"APPDATA", (root.path() / "appdata").string()};
    ScopedEnv home_env{"HOME", (root.path() / "home").string()};
    // The relay is given at most 240 seconds of life, enough for the command-line runs capped at
    // 120 s each.
    Relay relay{{"--max-seconds", "240"}};
    std::unique_ptr<Instance> host;
    const fs::path pasta = root.path() / "pasta";

    FileTestE2E() {
        fs::create_directories(root.path() / "appdata" / "Palvero-Remote");
        fs::create_directories(pasta);
        fs::create_directories(root.path() / "vtmp");
        host = std::make_unique<Instance>(ServerAddress{"127.0.0.1", "/ws", relay.port(), false}, root.path() / "h");
        // Waits for the host's registration before any test uses host->id and host->password.
        host->registered();
    }
    // Runs the real binary with a HOME and TMPDIR of its own, apart from the host's HOME, and
    // DISPLAY removed; it has 120 s to finish.
    RunResult file_test(const std::string& password, const std::string& folder) {
        return run({PALVERO_BINARY, "--server", relay.ws_url(), "--file-test", host->id, password, folder},
                   {{"HOME", (root.path() / "vhome").string()},
                    {"TMPDIR", (root.path() / "vtmp").string()},
                    {"DISPLAY", std::nullopt}},
                   120s);
    }
    // The folder under the host's HOME where a send with an empty destination lands, and the base
    // that relative destinations are resolved against.
    fs::path received() const { return root.path() / "home" / "Documents" / "Palvero Remote" / "Arquivos recebidos"; }
};

TEST_F(FileTestE2E, AllFourStepsPassAgainstAHost) {
    const auto r = file_test(host->password, pasta.string());
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto l = lines_of(r.out);
    // Six lines: the session line, one per step, then the verdict.
    ASSERT_EQ(l.size(), 6u) << r.out;
    EXPECT_TRUE(std::regex_match(l[0], std::regex("sessão .+"))) << l[0];
    EXPECT_EQ(l[1], "1) envio para a pasta padrão (dest vazio): Ok(None)");
    EXPECT_EQ(l[2], fmt::format("2) envio para {}: Ok(None)", pasta.string()));
    EXPECT_EQ(l[3], fmt::format("3) lista de {}: 1 itens, erro None", pasta.string()));
    std::smatch m;
    // Group 1 is the folder asked for, group 2 the test file's name, group 3 the local path the
    // fetched copy was written to.
    ASSERT_TRUE(std::regex_match(l[4], m,
                                 std::regex(R"re(4\) recebido de (.+)/(teste-palvero-mac-\d+\.bin): Ok\(Some\("(.+)"\)\), bytes iguais: true)re")))
        << l[4];
    EXPECT_EQ(m[1].str(), pasta.string()) << "a POSIX folder is joined with a slash";
    EXPECT_EQ(fs::path(m[3].str()).filename(), m[2].str());
    // The fetched copy is placed in a folder named "volta" beside the local test file.
    EXPECT_EQ(fs::path(m[3].str()).parent_path().filename(), "volta");
    EXPECT_EQ(l[5], "ok: arquivos nos dois sentidos");
    EXPECT_EQ(r.err, "");

    const std::string want = filetest::test_file_contents();
    EXPECT_EQ(slurp(received() / m[2].str()), want) << "step 1 landed in the host's own folder";
    EXPECT_EQ(slurp(pasta / m[2].str()), want);
    // The run's work folder lived under TMPDIR, so an empty vtmp shows it was removed.
    EXPECT_TRUE(fs::is_empty(root.path() / "vtmp")) << "the work folder is removed";
}

// A relative destination is resolved under the host's received-files folder, checked on disk at
// the end.
TEST_F(FileTestE2E, ARelativeFolderIsTheOneUnderTheHostsReceivedFiles) {
    const auto r = file_test(host->password, "relativa/sub");
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const auto l = lines_of(r.out);
    ASSERT_EQ(l.size(), 6u) << r.out;
    EXPECT_EQ(l[2], "2) envio para relativa/sub: Ok(None)");
    EXPECT_EQ(l[3], "3) lista de relativa/sub: 1 itens, erro None");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(
        l[4], m, std::regex(R"re(4\) recebido de relativa/sub/(teste-palvero-mac-\d+\.bin): Ok\(Some\(".+"\)\), bytes iguais: true)re")))
        << l[4];
    EXPECT_EQ(l[5], "ok: arquivos nos dois sentidos");
    EXPECT_EQ(slurp(received() / "relativa" / "sub" / m[1].str()), filetest::test_file_contents());
}

// A refused password stops the run before any step: exit code 1, nothing on stdout, one line on
// stderr.
TEST_F(FileTestE2E, AWrongPasswordIsTheRelaysRefusal) {
    const auto r = file_test("errada", pasta.string());
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "erro: recusado (bad_password)\n");
}

TEST_F(FileTestE2E, AListingErrorFailsTheRunWhateverElsePassed) {
    // A file where the folder should be: the sends into it and the listing fail,
    // and the fetch is never answered.
    const fs::path not_a_folder = root.path() / "arquivo";
    write_raw(not_a_folder, "x");
    // The in-process run reads TMPDIR from this process, so it is pointed at vtmp just as the
    // binary's was.
    ScopedEnv tmp("TMPDIR", (root.path() / "vtmp").string());
    std::vector<std::string> out, err;
    filetest::Options o;
    o.timings.transfer = 2s;
    o.timings.late_failure = 1s;
    o.engine.ping_interval = 1s;
    o.timings.before_stop = 0ms;
    o.engine.reconnect_delay = 200ms;
    // Output goes to vectors rather than the streams, one entry per line, so no newline parsing is
    // needed.
    o.out = [&](const std::string& l) { out.push_back(l); };
    o.err = [&](const std::string& l) { err.push_back(l); };
    const int code = filetest::run({host->id, host->password, not_a_folder.string()},
                                   ServerAddress{"127.0.0.1", "/ws", relay.port(), false}, o);
    EXPECT_EQ(code, 1);
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[1], "1) envio para a pasta padrão (dest vazio): Ok(None)");
    EXPECT_EQ(out[2], fmt::format("2) envio para {}: Err(\"o outro computador cancelou ou não pôde gravar o arquivo\")",
                                  not_a_folder.string()));
    EXPECT_EQ(out[3], fmt::format("3) lista de : 0 itens, erro Some(\"não é uma pasta\")"));
    // The test file's name carries the running process's pid, and here that is this test process,
    // so getpid() rebuilds it exactly.
    EXPECT_EQ(out[4], fmt::format("4) recebido de {}/teste-palvero-mac-{}.bin: Err(\"sem resposta em 2 s\"), bytes iguais: false",
                                  not_a_folder.string(), ::getpid()));
    // Step 1 passed, yet any failed step makes the verdict a failure and the exit code 1.
    EXPECT_EQ(out[5], "falhou: alguma etapa acima");
    EXPECT_TRUE(err.empty());
}

}  // namespace

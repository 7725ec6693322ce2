// The direct-link candidates: a "p2p" text from the relay, its address list
// and port, and each candidate as an address. Nothing is connected to.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json.h"
#include "net.h"
#include "p2p_link.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // The text itself is also tried as one candidate, so short inputs reach the address parser.
    if (auto one = p2p::parse_candidate(text, 443))
        fuzz::require(one->ss_family == AF_INET || one->ss_family == AF_INET6, "an IP address");

    const auto msg = json::parse_object(text);
    if (!msg) return 0;
    const auto parsed = net::parse_p2p(*msg);
    if (!parsed) return 0;
    const auto addresses = p2p::candidate_addresses(parsed->candidates, parsed->port);
    fuzz::require(addresses.size() <= parsed->candidates.size(), "no more addresses than candidates");
    for (const auto& a : addresses) {
        if (a.ss_family == AF_INET)
            fuzz::require(ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port) == parsed->port, "the port is kept");
        else
            fuzz::require(a.ss_family == AF_INET6 &&
                              ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port) == parsed->port,
                          "an IPv6 address with the port");
    }

    // What a listener announces reads back as the same list and port.
    std::string joined;
    for (std::size_t i = 0; i < parsed->candidates.size(); ++i) {
        if (parsed->candidates[i].find(',') != std::string::npos) return 0;
        joined += (i == 0 ? "" : ",") + parsed->candidates[i];
    }
    const auto back = json::parse_object(net::p2p_announcement(joined, parsed->port));
    fuzz::require(back.has_value(), "the announcement parses");
    const auto again = net::parse_p2p(*back);
    fuzz::require(again && again->port == parsed->port && again->candidates == parsed->candidates,
                  "the announcement keeps the list and the port");
    return 0;
}

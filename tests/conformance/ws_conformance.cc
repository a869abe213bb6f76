// The RFC 6455 conformance battery: a raw client that runs every case of the table on a fresh
// connection and prints, per group, how many cases held. Exits 1 when any case failed.
//   ws_conformance --host 127.0.0.1 --port N [--path /ws] [--origin O] [--profile echo|gateway]
//                  [--group NAME] [--verbose]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/conformance/cases.h"

// Parses the flags into locals, builds the case table for the chosen profile and runs its cases
// one after another, tallying them by group. A case holds when RunCase returns an empty string;
// any other text is the difference, printed on its FAIL line. Status 2 means the arguments were
// refused before any case ran.
int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string path = "/ws";
  std::string origin;
  std::string profile = "echo";
  std::string onlyGroup;
  int port = 0;
  bool verbose = false;
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    if (name == "--verbose") {
      verbose = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "flag %s needs a value\n", name.c_str());
      return 2;
    }
    // Advancing i here consumes the value, whatever it looks like: "--host --verbose" makes
    // "--verbose" the host and leaves verbose off.
    std::string value = argv[++i];
    if (name == "--host")
      host = value;
    else if (name == "--port")
      port = std::atoi(value.c_str());
    else if (name == "--path")
      path = value;
    else if (name == "--origin")
      origin = value;
    else if (name == "--profile")
      profile = value;
    else if (name == "--group")
      onlyGroup = value;
    else {
      std::fprintf(stderr, "unknown flag %s\n", name.c_str());
      return 2;
    }
  }
  // atoi gives 0 for text that is not a number, so a missing --port and an unreadable one both end
  // here.
  if (port <= 0 || (profile != "echo" && profile != "gateway")) {
    std::fprintf(stderr, "usage: ws_conformance --port N [--profile echo|gateway]\n");
    return 2;
  }
  auto cases = conformance::BuildCases(profile == "echo" ? conformance::Profile::Echo
                                                         : conformance::Profile::Gateway);
  struct Tally {
    int run = 0;
    int passed = 0;
  };
  // The map sorts groups by name, so this list keeps the order in which the table first names
  // them, for the summary.
  std::vector<std::string> order;
  std::map<std::string, Tally> groups;
  int failed = 0;
  for (const auto& c : cases) {
    if (!onlyGroup.empty() && c.Group != onlyGroup) continue;
    // This must come before groups[c.Group] below, which inserts the group and would make it look
    // already seen.
    if (!groups.count(c.Group)) order.push_back(c.Group);
    Tally& t = groups[c.Group];
    ++t.run;
    auto start = std::chrono::steady_clock::now();
    std::string diff = conformance::RunCase(c, host, static_cast<uint16_t>(port), path, origin);
    long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count());
    if (diff.empty()) {
      ++t.passed;
      if (verbose) std::printf("  ok    %s: %s (%ld ms)\n", c.Group.c_str(), c.Name.c_str(), ms);
    } else {
      ++failed;
      std::printf("  FAIL  %s: %s: %s\n", c.Group.c_str(), c.Name.c_str(), diff.c_str());
    }
  }
  int run = 0;
  int passed = 0;
  std::printf("conformance (%s profile)\n", profile.c_str());
  for (const auto& g : order) {
    std::printf("  %-18s %d/%d\n", g.c_str(), groups[g].passed, groups[g].run);
    run += groups[g].run;
    passed += groups[g].passed;
  }
  std::printf("  %-18s %d/%d\n", "total", passed, run);
  // A --group that matches no case leaves 0/0, which counts as a failure, so a mistyped name
  // cannot pass.
  return failed == 0 && run > 0 ? 0 : 1;
}

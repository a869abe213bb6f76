// The backend addresses a name stands for, so that each backend behind one name gets its turn.
#pragma once

#include <string>
#include <vector>

namespace backend {

// Every "host:port" of `hostPorts`, in order, with a host name replaced by each address it
// resolves to now ("a.b.c.d:port", "[v6]:port"; the same address once per entry). An IP literal
// stays as written; a name that does not resolve stays too, for gRPC to resolve when it
// connects. Blocks while names are looked up: for start-up only.
std::vector<std::string> ResolveAddresses(const std::vector<std::string>& hostPorts);

}  // namespace backend

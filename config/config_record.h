// The record descriptions of the configuration record's types, for the loader.
#pragma once

#include "commons/config/record.h"
#include "config/config.h"

namespace config {

// The pointer's static type alone selects the overload, so a caller must pass a typed pointer: a
// bare nullptr converts equally well to each parameter type and the call is ambiguous. The
// description comes back by reference, without a copy.
const commons::config::Record& DescribeRecord(const ServerConfig*);
const commons::config::Record& DescribeRecord(const WebsocketConfig*);
const commons::config::Record& DescribeRecord(const GRpcConfig*);
const commons::config::Record& DescribeRecord(const LimitsConfig*);
const commons::config::Record& DescribeRecord(const AdminConfig*);
const commons::config::Record& DescribeRecord(const ShutdownConfig*);
const commons::config::Record& DescribeRecord(const JsonrpcConfig*);
const commons::config::Record& DescribeRecord(const AuthConfig*);
const commons::config::Record& DescribeRecord(const StreamConfig*);
const commons::config::Record& DescribeRecord(const Config*);

}  // namespace config

// The JSON reader and writer of the agent link's daemon-to-agent messages, compiled once
// for every file that reads or writes them.
#include "ov/host_ipc/agent_bound.h"
#include "ov/proto/json.h"

OV_PROTO_JSON_INSTANTIATE(ov::host_ipc::AgentBound);

// The JSON reader and writer of the agent link's agent-to-daemon messages, compiled once
// for every file that reads or writes them.
#include "ov/host_ipc/agent_event.h"
#include "ov/proto/json.h"

OV_PROTO_JSON_INSTANTIATE(ov::host_ipc::AgentEvent);

// The viewer input receiver of the in-app host: reads the viewer's sealed
// InputEvents (first on the relay's control stream, after the viewer's swap
// marker on the direct stream), sends pointer and keyboard input to the
// input-apply thread, applies the capture settings at once and starts a job
// for everything slow. It reads no further while the input-apply thread or
// the session's jobs are at their bound, so a viewer can never get more than
// those bounds ahead of what the host carries out.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ov/async/oneshot.h"
#include "ov/base/error.h"
#include "ov/e2e_crypto/aead_key.h"
#include "ov/host_core/host_control.h"
#include "ov/host_session/capture_loop_handles.h"
#include "ov/host_session/input_cmd.h"
#include "ov/transport/stream_half.h"

namespace ov::host_core {

inline constexpr std::size_t kMaxInputPlaintext = 65536;

using RecvStream = std::unique_ptr<transport::RecvHalf>;

struct InputRecvInputs {
    RecvStream control;                              // the relay's control stream
    e2e_crypto::AeadKey key;                         // primary viewer-to-host
    host_session::InputCmdSender input;              // to the input-apply thread
    async::OneShotReceiver<RecvStream> direct_recv;  // the direct stream's receive half
    host_session::CaptureLoopHandles cells;
    std::shared_ptr<std::atomic<bool>> input_disabled;
    ResultSender results;
    std::shared_ptr<HostControlJobs> jobs;
};

// Success once the input-apply thread has gone (or a wait for room was
// cancelled); otherwise "input recv_json: {}" or the asymmetric-migration
// error.
asio::awaitable<Status> input_recv_loop(InputRecvInputs inputs);

}  // namespace ov::host_core

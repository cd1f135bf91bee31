/*
 * Sends a hello, then loops on the receive half: each Request gets an error response, and other
 * messages are read and dropped. A failed read or write ends the coroutine.
 */
#include "ov/host_core/fileop_stub.h"

#include "log_target.h"
#include "ov/proto/file_ops.h"
#include "ov/transport/encrypted_stream.h"

namespace ov::host_core {

asio::awaitable<void> host_core_fileop_stub(std::unique_ptr<transport::SendHalf> send,
                                            std::unique_ptr<transport::RecvHalf> recv, e2e_crypto::AeadKey send_key,
                                            e2e_crypto::AeadKey recv_key) {
    // The halves belong to the coroutine's parameters, which are destroyed after these two locals,
    // so neither wrapper outlives the half it works on.
    transport::EncryptedSender sender(*send, send_key);
    transport::EncryptedReceiver receiver(*recv, recv_key);
    auto hello = co_await sender.send_json(proto::FileStreamServer{proto::FileStreamServer::Hello{}});
    if (!hello) {
        log().warn("host-core file-op stub: Hello write failed", "error", hello.error().to_string());
        co_return;
    }
    for (;;) {
        auto message = co_await receiver.recv_json_with_max<proto::FileStreamClient>(kMaxFileStreamPlaintext);
        // A stream that has ended also shows up as a failed read, so this is the ordinary way out
        // and nothing is logged.
        if (!message) co_return;
        auto* request = std::get_if<proto::FileStreamClient::Request>(&*message);
        if (!request) continue;
        proto::FileOpResponse response;
        response.request_id = request->req.request_id;
        response.result = proto::FileOpResult{
            proto::FileOpResult::Error{proto::FileOpErrorCode::Other, std::string(kFileOpsUnsupported)}};
        auto sent = co_await sender.send_json(proto::FileStreamServer{proto::FileStreamServer::Response{response}});
        if (!sent) co_return;
    }
}

}  // namespace ov::host_core

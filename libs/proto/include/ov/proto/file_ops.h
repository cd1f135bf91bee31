// File-operation requests and responses, and the messages of the file-op
// stream that carries them between viewer and host.
//
// Requests and results are strict: an operation this host does not know fails
// the read. The viewer's stream messages fall back to Unknown instead, so an
// unknown stream message is skipped rather than ending the stream.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ov/proto/json_schema.h"

namespace ov::proto {

// The enumerators and the names in the schema below are matched by position, so a new code must go
// into both lists at the same place.
enum class FileOpErrorCode : std::uint8_t { NotFound, PermissionDenied, AlreadyExists, NotADirectory, Other };

// These strings are what travels in the JSON. No fallback name is given, so a code outside the
// list does not turn into Other.
constexpr auto json_schema(type_tag<FileOpErrorCode>) {
    return unit_enum<FileOpErrorCode>(
        "FileOpErrorCode", {"NotFound", "PermissionDenied", "AlreadyExists", "NotADirectory", "Other"});
}

// Like the error codes, the order must match that of the name list in the schema.
enum class DirEntryKind : std::uint8_t { File, Directory, Symlink, Other };

constexpr auto json_schema(type_tag<DirEntryKind>) {
    return unit_enum<DirEntryKind>("DirEntryKind", {"File", "Directory", "Symlink", "Other"});
}

// One entry of a flat listing. "kind" is an ordinary field here.
struct DirEntry {
    std::string name;
    DirEntryKind kind = DirEntryKind::File;
    std::uint64_t size = 0;
    // Signed, so that times before 1970 can be expressed.
    std::int64_t modified_unix_seconds = 0;
    bool is_hidden = false;
    bool is_readonly = false;
    friend bool operator==(const DirEntry&, const DirEntry&) = default;
};

// Each field() ties a JSON key to a member. The key is the wire format: a member can be renamed
// freely, but a changed key no longer matches what the other side sends or expects.
constexpr auto json_schema(type_tag<DirEntry>) {
    return record<DirEntry>(
        "DirEntry", field("name", &DirEntry::name), field("kind", &DirEntry::kind),
        field("size", &DirEntry::size), field("modified_unix_seconds", &DirEntry::modified_unix_seconds),
        field("is_hidden", &DirEntry::is_hidden), field("is_readonly", &DirEntry::is_readonly));
}

// One entry of a recursive listing, named by its path relative to the root.
struct RecursiveDirEntry {
    std::string rel_path;
    DirEntryKind kind = DirEntryKind::File;
    std::uint64_t size = 0;
    std::int64_t modified_unix_seconds = 0;
    bool is_hidden = false;
    bool is_readonly = false;
    friend bool operator==(const RecursiveDirEntry&, const RecursiveDirEntry&) = default;
};

// Has the keys of DirEntry except that "rel_path" takes the place of "name". A field added to one
// listing does not appear in the other by itself.
constexpr auto json_schema(type_tag<RecursiveDirEntry>) {
    return record<RecursiveDirEntry>(
        "RecursiveDirEntry", field("rel_path", &RecursiveDirEntry::rel_path),
        field("kind", &RecursiveDirEntry::kind), field("size", &RecursiveDirEntry::size),
        field("modified_unix_seconds", &RecursiveDirEntry::modified_unix_seconds),
        field("is_hidden", &RecursiveDirEntry::is_hidden),
        field("is_readonly", &RecursiveDirEntry::is_readonly));
}

// One file of the host's clipboard file list.
struct ClipboardFileEntry {
    std::string name;
    std::string path;
    std::uint64_t size = 0;
    friend bool operator==(const ClipboardFileEntry&, const ClipboardFileEntry&) = default;
};

// The path travels beside the name as a separate key, so a reader need not derive one from the
// other.
constexpr auto json_schema(type_tag<ClipboardFileEntry>) {
    return record<ClipboardFileEntry>("ClipboardFileEntry", field("name", &ClipboardFileEntry::name),
                                      field("path", &ClipboardFileEntry::path),
                                      field("size", &ClipboardFileEntry::size));
}

// ---- FileOp ---------------------------------------------------------------------

namespace file_op {

struct ListDir {
    std::string path;
    bool show_hidden = false;
    friend bool operator==(const ListDir&, const ListDir&) = default;
};
// An operation without arguments is an empty struct and has no schema here, since its tag says
// everything. It still needs operator==, because comparing two FileOp values uses std::variant's
// comparison, which requires one for every alternative.
struct GetHomeDir {
    friend bool operator==(const GetHomeDir&, const GetHomeDir&) = default;
};
struct MakeDir {
    std::string path;
    friend bool operator==(const MakeDir&, const MakeDir&) = default;
};
struct StartUpload {
    // The viewer sends this id in the request that opens the transfer. The later messages about
    // the transfer, such as UploadChunk, UploadAck and FinalizeUpload, name it by this number and
    // not by its path.
    std::uint64_t transfer_id = 0;
    std::string dest_path;
    std::uint64_t total_size = 0;
    std::int64_t mtime_unix_seconds = 0;
    // Unset is distinct from an offset of 0, so the viewer can leave resuming out altogether. The
    // UploadStarted result carries a plain number instead.
    std::optional<std::uint64_t> resume_from_offset;
    friend bool operator==(const StartUpload&, const StartUpload&) = default;
};
// Uploads are closed by this request, as UploadChunk has no end marker of its own.
struct FinalizeUpload {
    std::uint64_t transfer_id = 0;
    friend bool operator==(const FinalizeUpload&, const FinalizeUpload&) = default;
};
// Has no size or modification time, because here the host has the file; it states both in
// DownloadStarted.
struct StartDownload {
    std::uint64_t transfer_id = 0;
    std::string src_path;
    std::optional<std::uint64_t> resume_from_offset;
    friend bool operator==(const StartDownload&, const StartDownload&) = default;
};
// Does not say whether an upload or a download is meant, so the id alone must pick out the
// transfer.
struct CancelTransfer {
    std::uint64_t transfer_id = 0;
    friend bool operator==(const CancelTransfer&, const CancelTransfer&) = default;
};
// Takes no path: the directory comes back from the host in the ClipboardPasteDir result.
struct CreateClipboardPasteDir {
    friend bool operator==(const CreateClipboardPasteDir&, const CreateClipboardPasteDir&) = default;
};
struct ListDirRecursive {
    std::string path;
    bool show_hidden = false;
    // An unset limit is distinct from a limit of 0, and the same goes for max_depth. The result
    // has a truncated flag to tell a listing that was cut short from a complete one.
    std::optional<std::uint32_t> max_entries;
    std::optional<std::uint32_t> max_depth;
    friend bool operator==(const ListDirRecursive&, const ListDirRecursive&) = default;
};
// One request can name several paths, but the Deleted result holds only a count, so it does not
// say which paths were removed.
struct Delete {
    std::vector<std::string> paths;
    friend bool operator==(const Delete&, const Delete&) = default;
};
// All sources go into the one destination directory; there is no target name for each source.
struct Copy {
    std::vector<std::string> src_paths;
    std::string dest_dir;
    friend bool operator==(const Copy&, const Copy&) = default;
};

// The schema functions stand in the same namespace as their structs so that argument-dependent
// lookup finds them through type_tag<ListDir>. This also keeps them apart from file_op_result,
// which has a different struct of the same name.
constexpr auto json_schema(type_tag<ListDir>) {
    return record<ListDir>("ListDir", field("path", &ListDir::path),
                           field("show_hidden", &ListDir::show_hidden));
}
constexpr auto json_schema(type_tag<MakeDir>) {
    return record<MakeDir>("MakeDir", field("path", &MakeDir::path));
}
// The key "transfer_id" is spelled the same in every message that refers to a transfer, in both
// directions.
constexpr auto json_schema(type_tag<StartUpload>) {
    return record<StartUpload>("StartUpload", field("transfer_id", &StartUpload::transfer_id),
                               field("dest_path", &StartUpload::dest_path),
                               field("total_size", &StartUpload::total_size),
                               field("mtime_unix_seconds", &StartUpload::mtime_unix_seconds),
                               field("resume_from_offset", &StartUpload::resume_from_offset));
}
constexpr auto json_schema(type_tag<FinalizeUpload>) {
    return record<FinalizeUpload>("FinalizeUpload", field("transfer_id", &FinalizeUpload::transfer_id));
}
constexpr auto json_schema(type_tag<StartDownload>) {
    return record<StartDownload>("StartDownload", field("transfer_id", &StartDownload::transfer_id),
                                 field("src_path", &StartDownload::src_path),
                                 field("resume_from_offset", &StartDownload::resume_from_offset));
}
constexpr auto json_schema(type_tag<CancelTransfer>) {
    return record<CancelTransfer>("CancelTransfer", field("transfer_id", &CancelTransfer::transfer_id));
}
// Both limits are optional members, unlike show_hidden, which has a definite value of false by
// default.
constexpr auto json_schema(type_tag<ListDirRecursive>) {
    return record<ListDirRecursive>("ListDirRecursive", field("path", &ListDirRecursive::path),
                                    field("show_hidden", &ListDirRecursive::show_hidden),
                                    field("max_entries", &ListDirRecursive::max_entries),
                                    field("max_depth", &ListDirRecursive::max_depth));
}
constexpr auto json_schema(type_tag<Delete>) {
    return record<Delete>("Delete", field("paths", &Delete::paths));
}
constexpr auto json_schema(type_tag<Copy>) {
    return record<Copy>("Copy", field("src_paths", &Copy::src_paths), field("dest_dir", &Copy::dest_dir));
}

using Variant = std::variant<ListDir, GetHomeDir, MakeDir, StartUpload, FinalizeUpload, StartDownload,
                             CancelTransfer, CreateClipboardPasteDir, ListDirRecursive, Delete, Copy>;

}  // namespace file_op

// Deriving from the variant gives the type its own identity, so that json_schema can be overloaded
// for it. The aliases let callers write FileOp::Delete, and the inherited constructors let such a
// value be turned into a FileOp directly. A default-constructed FileOp holds the first
// alternative, a ListDir with an empty path.
struct FileOp : file_op::Variant {
    using ListDir = file_op::ListDir;
    using GetHomeDir = file_op::GetHomeDir;
    using MakeDir = file_op::MakeDir;
    using StartUpload = file_op::StartUpload;
    using FinalizeUpload = file_op::FinalizeUpload;
    using StartDownload = file_op::StartDownload;
    using CancelTransfer = file_op::CancelTransfer;
    using CreateClipboardPasteDir = file_op::CreateClipboardPasteDir;
    using ListDirRecursive = file_op::ListDirRecursive;
    using Delete = file_op::Delete;
    using Copy = file_op::Copy;

    using file_op::Variant::Variant;
};

// The key "kind" tells which operation follows. The names stand in the order of the variant's
// alternatives, so index 3 is "StartUpload" in both, and a new operation must be inserted at the
// same place in each list. No fallback is named, which is what makes an unknown operation fail the
// read.
constexpr auto json_schema(type_tag<FileOp>) {
    return tagged<FileOp>(
        "FileOp", "kind",
        {"ListDir", "GetHomeDir", "MakeDir", "StartUpload", "FinalizeUpload", "StartDownload",
         "CancelTransfer", "CreateClipboardPasteDir", "ListDirRecursive", "Delete", "Copy"});
}

// The operation sits under its own key "op", so its "kind" and its arguments do not mix with the
// request id.
struct FileOpRequest {
    std::uint64_t request_id = 0;  // chosen by the viewer, echoed in the response
    FileOp op;
    friend bool operator==(const FileOpRequest&, const FileOpRequest&) = default;
};

constexpr auto json_schema(type_tag<FileOpRequest>) {
    return record<FileOpRequest>("FileOpRequest", field("request_id", &FileOpRequest::request_id),
                                 field("op", &FileOpRequest::op));
}

// ---- FileOpResult -------------------------------------------------------------

namespace file_op_result {

struct ListDir {
    std::string path;
    // Flat entries, each named by its bare name, so a full path needs the path member of this
    // result as well.
    std::vector<DirEntry> entries;
    friend bool operator==(const ListDir&, const ListDir&) = default;
};
struct GetHomeDir {
    std::string path;
    friend bool operator==(const GetHomeDir&, const GetHomeDir&) = default;
};
struct MakeDir {
    std::string path;
    friend bool operator==(const MakeDir&, const MakeDir&) = default;
};
struct UploadStarted {
    std::uint64_t transfer_id = 0;
    // A plain number, so the answer states an offset even when the request left resume_from_offset
    // unset; 0 is the start of the file.
    std::uint64_t resume_offset = 0;
    friend bool operator==(const UploadStarted&, const UploadStarted&) = default;
};
struct UploadFinalized {
    std::uint64_t transfer_id = 0;
    friend bool operator==(const UploadFinalized&, const UploadFinalized&) = default;
};
// Size and modification time are announced by the side that has the file: here the host's result,
// and for uploads the viewer's StartUpload.
struct DownloadStarted {
    std::uint64_t transfer_id = 0;
    std::uint64_t total_size = 0;
    std::int64_t mtime_unix_seconds = 0;
    friend bool operator==(const DownloadStarted&, const DownloadStarted&) = default;
};
struct Cancelled {
    std::uint64_t transfer_id = 0;
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct ClipboardPasteDir {
    std::string dir;
    friend bool operator==(const ClipboardPasteDir&, const ClipboardPasteDir&) = default;
};
struct ListDirRecursive {
    std::string path;
    std::vector<RecursiveDirEntry> entries;
    // Tells the viewer that the entries are not the full tree, which it could not see from the
    // list itself.
    bool truncated = false;
    friend bool operator==(const ListDirRecursive&, const ListDirRecursive&) = default;
};
// Only a number of items comes back, and a failure is reported through the separate Error
// alternative, not through a special count.
struct Deleted {
    std::uint64_t count = 0;
    friend bool operator==(const Deleted&, const Deleted&) = default;
};
struct Copied {
    std::uint64_t count = 0;
    friend bool operator==(const Copied&, const Copied&) = default;
};
// Failure is one alternative of the result, so a response holds either the data of an operation or
// an error, never both.
struct Error {
    // Defaults to Other, so an error whose code is not set does not claim a specific cause.
    FileOpErrorCode code = FileOpErrorCode::Other;
    std::string message;
    friend bool operator==(const Error&, const Error&) = default;
};

// ListDir means the result struct here, with entries, and not the request of the same name in
// file_op.
constexpr auto json_schema(type_tag<ListDir>) {
    return record<ListDir>("ListDir", field("path", &ListDir::path), field("entries", &ListDir::entries));
}
constexpr auto json_schema(type_tag<GetHomeDir>) {
    return record<GetHomeDir>("GetHomeDir", field("path", &GetHomeDir::path));
}
constexpr auto json_schema(type_tag<MakeDir>) {
    return record<MakeDir>("MakeDir", field("path", &MakeDir::path));
}
constexpr auto json_schema(type_tag<UploadStarted>) {
    return record<UploadStarted>("UploadStarted", field("transfer_id", &UploadStarted::transfer_id),
                                 field("resume_offset", &UploadStarted::resume_offset));
}
constexpr auto json_schema(type_tag<UploadFinalized>) {
    return record<UploadFinalized>("UploadFinalized", field("transfer_id", &UploadFinalized::transfer_id));
}
constexpr auto json_schema(type_tag<DownloadStarted>) {
    return record<DownloadStarted>("DownloadStarted", field("transfer_id", &DownloadStarted::transfer_id),
                                   field("total_size", &DownloadStarted::total_size),
                                   field("mtime_unix_seconds", &DownloadStarted::mtime_unix_seconds));
}
constexpr auto json_schema(type_tag<Cancelled>) {
    return record<Cancelled>("Cancelled", field("transfer_id", &Cancelled::transfer_id));
}
constexpr auto json_schema(type_tag<ClipboardPasteDir>) {
    return record<ClipboardPasteDir>("ClipboardPasteDir", field("dir", &ClipboardPasteDir::dir));
}
constexpr auto json_schema(type_tag<ListDirRecursive>) {
    return record<ListDirRecursive>("ListDirRecursive", field("path", &ListDirRecursive::path),
                                    field("entries", &ListDirRecursive::entries),
                                    field("truncated", &ListDirRecursive::truncated));
}
constexpr auto json_schema(type_tag<Deleted>) {
    return record<Deleted>("Deleted", field("count", &Deleted::count));
}
constexpr auto json_schema(type_tag<Copied>) {
    return record<Copied>("Copied", field("count", &Copied::count));
}
constexpr auto json_schema(type_tag<Error>) {
    return record<Error>("Error", field("code", &Error::code), field("message", &Error::message));
}

using Variant = std::variant<ListDir, GetHomeDir, MakeDir, UploadStarted, UploadFinalized, DownloadStarted,
                             Cancelled, ClipboardPasteDir, ListDirRecursive, Deleted, Copied, Error>;

}  // namespace file_op_result

// Built like FileOp. A default-constructed result holds an empty ListDir and not an Error, so a
// handler must assign its outcome explicitly or it reports an empty listing.
struct FileOpResult : file_op_result::Variant {
    using ListDir = file_op_result::ListDir;
    using GetHomeDir = file_op_result::GetHomeDir;
    using MakeDir = file_op_result::MakeDir;
    using UploadStarted = file_op_result::UploadStarted;
    using UploadFinalized = file_op_result::UploadFinalized;
    using DownloadStarted = file_op_result::DownloadStarted;
    using Cancelled = file_op_result::Cancelled;
    using ClipboardPasteDir = file_op_result::ClipboardPasteDir;
    using ListDirRecursive = file_op_result::ListDirRecursive;
    using Deleted = file_op_result::Deleted;
    using Copied = file_op_result::Copied;
    using Error = file_op_result::Error;

    using file_op_result::Variant::Variant;
};

// The twelve names follow the order of the variant. The first eleven also run parallel to the
// operations in FileOp, StartUpload with UploadStarted and so on, and Error comes last. Pairing by
// index is only a convention here; nothing enforces it.
constexpr auto json_schema(type_tag<FileOpResult>) {
    return tagged<FileOpResult>(
        "FileOpResult", "kind",
        {"ListDir", "GetHomeDir", "MakeDir", "UploadStarted", "UploadFinalized", "DownloadStarted",
         "Cancelled", "ClipboardPasteDir", "ListDirRecursive", "Deleted", "Copied", "Error"});
}

// The viewer matches a response to its request by request_id. The result's "kind" is no
// substitute, as two listings in progress would both be answered with "ListDir".
struct FileOpResponse {
    std::uint64_t request_id = 0;
    FileOpResult result;
    friend bool operator==(const FileOpResponse&, const FileOpResponse&) = default;
};

constexpr auto json_schema(type_tag<FileOpResponse>) {
    return record<FileOpResponse>("FileOpResponse", field("request_id", &FileOpResponse::request_id),
                                  field("result", &FileOpResponse::result));
}

// ---- the file-op stream -------------------------------------------------------

// Viewer to host.
namespace file_stream_client {

struct Hello {
    friend bool operator==(const Hello&, const Hello&) = default;
};
// Wraps a whole request under "req". The stream message's own "kind" is then "Request", while the
// "kind" of the operation lies deeper, inside "op", so the two do not clash.
struct Request {
    FileOpRequest req;
    friend bool operator==(const Request&, const Request&) = default;
};
// Each chunk names its transfer and its offset, so it can be placed without counting the bytes of
// the chunks before it.
struct UploadChunk {
    std::uint64_t transfer_id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    friend bool operator==(const UploadChunk&, const UploadChunk&) = default;
};
// Grants the host `bytes` more bytes of download volume (a count, not data).
struct DownloadCredit {
    std::uint64_t transfer_id = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const DownloadCredit&, const DownloadCredit&) = default;
};
// Has no transfer id or offset: the whole PNG travels in a single message, outside the chunked
// transfers.
struct ClipboardImage {
    std::vector<std::uint8_t> png;
    friend bool operator==(const ClipboardImage&, const ClipboardImage&) = default;
};
// Stands in for a message whose "kind" is not known. It must remain an alternative of the variant,
// because the schema names it as the fallback.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

constexpr auto json_schema(type_tag<Request>) {
    return record<Request>("Request", field("req", &Request::req));
}
// The session_base64 argument makes the bytes travel as one base64 string under the strict session
// codec. Without it the wire format would change: the png field of CursorImage has no such
// argument and is written as one number per byte.
constexpr auto json_schema(type_tag<UploadChunk>) {
    return record<UploadChunk>("UploadChunk", field("transfer_id", &UploadChunk::transfer_id),
                               field("offset", &UploadChunk::offset),
                               field("bytes", &UploadChunk::bytes, session_base64));
}
// Although named like the data in UploadChunk, "bytes" is an ordinary number here and so takes no
// base64 adapter.
constexpr auto json_schema(type_tag<DownloadCredit>) {
    return record<DownloadCredit>("DownloadCredit", field("transfer_id", &DownloadCredit::transfer_id),
                                  field("bytes", &DownloadCredit::bytes));
}
constexpr auto json_schema(type_tag<ClipboardImage>) {
    return record<ClipboardImage>("ClipboardImage", field("png", &ClipboardImage::png, session_base64));
}

using Variant = std::variant<Hello, Request, UploadChunk, DownloadCredit, ClipboardImage, Unknown>;

}  // namespace file_stream_client

// A default-constructed message is a Hello, the first alternative.
struct FileStreamClient : file_stream_client::Variant {
    using Hello = file_stream_client::Hello;
    using Request = file_stream_client::Request;
    using UploadChunk = file_stream_client::UploadChunk;
    using DownloadCredit = file_stream_client::DownloadCredit;
    using ClipboardImage = file_stream_client::ClipboardImage;
    using Unknown = file_stream_client::Unknown;

    using file_stream_client::Variant::Variant;
};

// The final argument names the alternative used for an unlisted "kind". It covers the stream
// message only: a "Request" whose operation is unknown still fails the read, since FileOp has no
// fallback.
constexpr auto json_schema(type_tag<FileStreamClient>) {
    return tagged<FileStreamClient>(
        "FileStreamClient", "kind",
        {"Hello", "Request", "UploadChunk", "DownloadCredit", "ClipboardImage", "Unknown"}, "Unknown");
}

// Host to viewer.
namespace file_stream_server {

struct Hello {
    friend bool operator==(const Hello&, const Hello&) = default;
};
// The counterpart of the client's Request. The id needed to match the two lies inside resp, not at
// this level.
struct Response {
    FileOpResponse resp;
    friend bool operator==(const Response&, const Response&) = default;
};
struct UploadAck {
    std::uint64_t transfer_id = 0;
    std::uint64_t written_through = 0;
    friend bool operator==(const UploadAck&, const UploadAck&) = default;
};
// Unlike UploadChunk it carries an eof flag, so the host ends a download within the data messages,
// whereas the viewer ends an upload with a separate request.
struct DownloadChunk {
    std::uint64_t transfer_id = 0;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> bytes;
    bool eof = false;
    friend bool operator==(const DownloadChunk&, const DownloadChunk&) = default;
};
// Names no transfer, so it can only speak of the stream as a whole. The level is limited to 0 to
// 255 by its type.
struct Pressure {
    std::uint8_t level = 0;
    friend bool operator==(const Pressure&, const Pressure&) = default;
};
// An ordinary alternative on this side: the schema below lists its name but does not make it the
// fallback.
struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};

constexpr auto json_schema(type_tag<Response>) {
    return record<Response>("Response", field("resp", &Response::resp));
}
constexpr auto json_schema(type_tag<UploadAck>) {
    return record<UploadAck>("UploadAck", field("transfer_id", &UploadAck::transfer_id),
                             field("written_through", &UploadAck::written_through));
}
// The data uses the same base64 adapter as UploadChunk, so both directions encode file contents
// alike.
constexpr auto json_schema(type_tag<DownloadChunk>) {
    return record<DownloadChunk>("DownloadChunk", field("transfer_id", &DownloadChunk::transfer_id),
                                 field("offset", &DownloadChunk::offset),
                                 field("bytes", &DownloadChunk::bytes, session_base64),
                                 field("eof", &DownloadChunk::eof));
}
constexpr auto json_schema(type_tag<Pressure>) {
    return record<Pressure>("Pressure", field("level", &Pressure::level));
}

using Variant = std::variant<Hello, Response, UploadAck, DownloadChunk, Pressure, Unknown>;

}  // namespace file_stream_server

// Same construction as FileStreamClient. The aliases matter here, because Hello and Unknown exist
// in both stream namespaces as different types.
struct FileStreamServer : file_stream_server::Variant {
    using Hello = file_stream_server::Hello;
    using Response = file_stream_server::Response;
    using UploadAck = file_stream_server::UploadAck;
    using DownloadChunk = file_stream_server::DownloadChunk;
    using Pressure = file_stream_server::Pressure;
    using Unknown = file_stream_server::Unknown;

    using file_stream_server::Variant::Variant;
};

// No fallback argument follows the names, unlike in FileStreamClient, so only the literal kind
// "Unknown" gives the Unknown alternative. The names must keep the order of the variant.
constexpr auto json_schema(type_tag<FileStreamServer>) {
    return tagged<FileStreamServer>(
        "FileStreamServer", "kind",
        {"Hello", "Response", "UploadAck", "DownloadChunk", "Pressure", "Unknown"});
}

}  // namespace ov::proto

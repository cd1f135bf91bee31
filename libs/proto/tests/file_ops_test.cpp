/*
 * Pins the exact JSON of the file operation messages: requests, their results, the stream messages
 * that wrap both, and the plain entry records. The wire form tests pair a value with its text,
 * which fixes key order, the null of an absent option and the number limits. The read tests
 * compare input with the text it becomes when written again, so they show which defaults were
 * filled in and which keys were dropped. The failure tests compare whole error messages, column
 * included, and so depend on the exact layout of each input string.
 */
#include "ov/proto/file_ops.h"

#include <gtest/gtest.h>

#include "message_test_support.h"
#include "ov/proto/input_event.h"

namespace ov::proto {
namespace {

using test_support::expect_wire_form;
using test_support::read_error;
using test_support::ReadCase;
using test_support::rewritten;

TEST(FileOpWireForm, EveryOperationInFieldOrder) {
    // An absent option is written as null and not left out, and an offset of 0 stays 0, so the two
    // remain distinct on the wire. The smallest 64-bit time is spelled as a subtraction because
    // 9223372036854775808 does not fit a signed 64-bit literal. An empty path list is written as
    // [].
    const std::pair<FileOp, const char*> cases[] = {
        {FileOp::ListDir{"/Users", true}, R"({"kind":"ListDir","path":"/Users","show_hidden":true})"},
        {FileOp::GetHomeDir{}, R"({"kind":"GetHomeDir"})"},
        {FileOp::MakeDir{"/tmp/x"}, R"({"kind":"MakeDir","path":"/tmp/x"})"},
        {FileOp::StartUpload{3, "/", 10, 0, std::nullopt},
         R"({"kind":"StartUpload","transfer_id":3,"dest_path":"/","total_size":10,"mtime_unix_seconds":0,"resume_from_offset":null})"},
        {FileOp::StartUpload{18446744073709551615u, "/a", 0, -9223372036854775807 - 1, 0},
         R"({"kind":"StartUpload","transfer_id":18446744073709551615,"dest_path":"/a","total_size":0,"mtime_unix_seconds":-9223372036854775808,"resume_from_offset":0})"},
        {FileOp::FinalizeUpload{3}, R"({"kind":"FinalizeUpload","transfer_id":3})"},
        {FileOp::StartDownload{4, "/f", 512},
         R"({"kind":"StartDownload","transfer_id":4,"src_path":"/f","resume_from_offset":512})"},
        {FileOp::CancelTransfer{4}, R"({"kind":"CancelTransfer","transfer_id":4})"},
        {FileOp::CreateClipboardPasteDir{}, R"({"kind":"CreateClipboardPasteDir"})"},
        {FileOp::ListDirRecursive{"/", false, std::nullopt, std::nullopt},
         R"({"kind":"ListDirRecursive","path":"/","show_hidden":false,"max_entries":null,"max_depth":null})"},
        {FileOp::ListDirRecursive{"/", true, 4294967295u, 0},
         R"({"kind":"ListDirRecursive","path":"/","show_hidden":true,"max_entries":4294967295,"max_depth":0})"},
        {FileOp::Delete{}, R"({"kind":"Delete","paths":[]})"},
        {FileOp::Delete{{"/a", "/b"}}, R"({"kind":"Delete","paths":["/a","/b"]})"},
        {FileOp::Copy{{"/a"}, "/d"}, R"({"kind":"Copy","src_paths":["/a"],"dest_dir":"/d"})"},
    };
    for (const auto& [op, json] : cases) expect_wire_form(op, json);
}

TEST(FileOpWireForm, EveryResultInFieldOrder) {
    // Result kinds are named apart from the request kinds where the two differ: StartUpload has
    // UploadStarted, Delete has Deleted. Entries of a plain listing carry "name", those of a
    // recursive one "rel_path", and only the recursive listing has "truncated". The -1 shows that
    // times before 1970 keep their sign.
    const std::pair<FileOpResult, const char*> cases[] = {
        {FileOpResult::ListDir{"/", {{"a", DirEntryKind::File, 3, 0, false, false}}},
         R"({"kind":"ListDir","path":"/","entries":[{"name":"a","kind":"File","size":3,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false}]})"},
        {FileOpResult::GetHomeDir{"/Users/me"}, R"({"kind":"GetHomeDir","path":"/Users/me"})"},
        {FileOpResult::MakeDir{"/x"}, R"({"kind":"MakeDir","path":"/x"})"},
        {FileOpResult::UploadStarted{3, 100},
         R"({"kind":"UploadStarted","transfer_id":3,"resume_offset":100})"},
        {FileOpResult::UploadFinalized{3}, R"({"kind":"UploadFinalized","transfer_id":3})"},
        {FileOpResult::DownloadStarted{4, 5, -1},
         R"({"kind":"DownloadStarted","transfer_id":4,"total_size":5,"mtime_unix_seconds":-1})"},
        {FileOpResult::Cancelled{4}, R"({"kind":"Cancelled","transfer_id":4})"},
        {FileOpResult::ClipboardPasteDir{"/p"}, R"({"kind":"ClipboardPasteDir","dir":"/p"})"},
        {FileOpResult::ListDirRecursive{"/", {{"d/e", DirEntryKind::Symlink, 0, 1, true, true}}, true},
         R"({"kind":"ListDirRecursive","path":"/","entries":[{"rel_path":"d/e","kind":"Symlink","size":0,"modified_unix_seconds":1,"is_hidden":true,"is_readonly":true}],"truncated":true})"},
        {FileOpResult::Deleted{2}, R"({"kind":"Deleted","count":2})"},
        {FileOpResult::Copied{0}, R"({"kind":"Copied","count":0})"},
        {FileOpResult::Error{FileOpErrorCode::NotADirectory, "nope"},
         R"({"kind":"Error","code":"NotADirectory","message":"nope"})"},
    };
    for (const auto& [result, json] : cases) expect_wire_form(result, json);

    // The results above use only some of the codes and entry kinds, so every name listed here is
    // also checked by itself. A bare enum value is a JSON string, which is why the expected text
    // adds the quotes.
    const std::pair<FileOpErrorCode, const char*> codes[] = {
        {FileOpErrorCode::NotFound, "NotFound"},
        {FileOpErrorCode::PermissionDenied, "PermissionDenied"},
        {FileOpErrorCode::AlreadyExists, "AlreadyExists"},
        {FileOpErrorCode::NotADirectory, "NotADirectory"},
        {FileOpErrorCode::Other, "Other"},
    };
    for (const auto& [code, name] : codes) EXPECT_EQ(to_json(code), std::string("\"") + name + "\"");
    const std::pair<DirEntryKind, const char*> kinds[] = {
        {DirEntryKind::File, "File"},
        {DirEntryKind::Directory, "Directory"},
        {DirEntryKind::Symlink, "Symlink"},
        {DirEntryKind::Other, "Other"},
    };
    for (const auto& [kind, name] : kinds) EXPECT_EQ(to_json(kind), std::string("\"") + name + "\"");
}

TEST(FileStreamWireForm, ClientAndServerMessages) {
    // Byte fields travel as base64 text, so the four bytes "ABCD" become "QUJDRA==" and an empty
    // chunk becomes an empty string, not null. The key "bytes" has two meanings: data in
    // UploadChunk, but a plain number in DownloadCredit. The inner braces of Request build the
    // nested object that holds the request id next to the operation.
    const std::pair<FileStreamClient, const char*> client[] = {
        {FileStreamClient::Hello{}, R"({"kind":"Hello"})"},
        {FileStreamClient::Request{{9, FileOp::GetHomeDir{}}},
         R"({"kind":"Request","req":{"request_id":9,"op":{"kind":"GetHomeDir"}}})"},
        {FileStreamClient::UploadChunk{3, 8, {'A', 'B', 'C', 'D'}},
         R"({"kind":"UploadChunk","transfer_id":3,"offset":8,"bytes":"QUJDRA=="})"},
        {FileStreamClient::UploadChunk{3, 0, {}},
         R"({"kind":"UploadChunk","transfer_id":3,"offset":0,"bytes":""})"},
        {FileStreamClient::DownloadCredit{3, 65536},
         R"({"kind":"DownloadCredit","transfer_id":3,"bytes":65536})"},
        {FileStreamClient::ClipboardImage{{0x89, 'P', 'N', 'G'}},
         R"({"kind":"ClipboardImage","png":"iVBORw=="})"},
        {FileStreamClient::Unknown{}, R"({"kind":"Unknown"})"},
    };
    for (const auto& [message, json] : client) expect_wire_form(message, json);

    // Response mirrors Request: the id sits beside the result inside "resp", not at the top level.
    // A failed operation is still an ordinary Response, with an Error as its result.
    const std::pair<FileStreamServer, const char*> server[] = {
        {FileStreamServer::Hello{}, R"({"kind":"Hello"})"},
        {FileStreamServer::Response{
             {7, FileOpResult::Error{FileOpErrorCode::Other, "file operations are not supported"}}},
         R"({"kind":"Response","resp":{"request_id":7,"result":{"kind":"Error","code":"Other","message":"file operations are not supported"}}})"},
        {FileStreamServer::UploadAck{3, 4096},
         R"({"kind":"UploadAck","transfer_id":3,"written_through":4096})"},
        {FileStreamServer::DownloadChunk{3, 0, {'A', 'B', 'C'}, true},
         R"({"kind":"DownloadChunk","transfer_id":3,"offset":0,"bytes":"QUJD","eof":true})"},
        {FileStreamServer::Pressure{255}, R"({"kind":"Pressure","level":255})"},
        {FileStreamServer::Unknown{}, R"({"kind":"Unknown"})"},
    };
    for (const auto& [message, json] : server) expect_wire_form(message, json);

    // This record is a plain object without a "kind" tag, since it is not one alternative among
    // several.
    expect_wire_form(ClipboardFileEntry{"a.txt", "/Users/me/a.txt", 12},
                     R"({"name":"a.txt","path":"/Users/me/a.txt","size":12})");
}

TEST(FileOpRead, OptionalLimitsOffsetsAndIgnoredKeys) {
    // A missing option reads the same as an explicit null, and both come back as null, while an
    // explicit 0 comes back as 0. "kind" may follow the other members, so the reader cannot rely
    // on seeing the tag first; the output returns to declared order. The "path" given to
    // GetHomeDir belongs to no member of it and is dropped.
    const ReadCase ops[] = {
        {R"({"kind":"StartUpload","transfer_id":3,"dest_path":"/","total_size":10,"mtime_unix_seconds":0})",
         R"({"kind":"StartUpload","transfer_id":3,"dest_path":"/","total_size":10,"mtime_unix_seconds":0,"resume_from_offset":null})"},
        {R"({"kind":"StartDownload","transfer_id":1,"src_path":"/f","resume_from_offset":null})",
         R"({"kind":"StartDownload","transfer_id":1,"src_path":"/f","resume_from_offset":null})"},
        {R"({"kind":"StartDownload","transfer_id":1,"src_path":"/f","resume_from_offset":0})",
         R"({"kind":"StartDownload","transfer_id":1,"src_path":"/f","resume_from_offset":0})"},
        {R"({"kind":"ListDirRecursive","path":"/","show_hidden":false})",
         R"({"kind":"ListDirRecursive","path":"/","show_hidden":false,"max_entries":null,"max_depth":null})"},
        {R"({"path":"/","show_hidden":false,"kind":"ListDir"})",
         R"({"kind":"ListDir","path":"/","show_hidden":false})"},
        {R"({"kind":"GetHomeDir","path":"/x"})", R"({"kind":"GetHomeDir"})"},
    };
    for (const auto& c : ops) EXPECT_EQ(rewritten<FileOp>(c.json), c.expected) << c.json;

    // Here "kind" is an ordinary member that tells the type of entry, not a tag that selects a
    // message. The extra "x" is ignored and disappears from the rewritten text.
    EXPECT_EQ(
        rewritten<DirEntry>(
            R"({"name":"a","kind":"Other","size":0,"modified_unix_seconds":-1,"is_hidden":false,"is_readonly":false,"x":1})"),
        R"({"name":"a","kind":"Other","size":0,"modified_unix_seconds":-1,"is_hidden":false,"is_readonly":false})");

    // At the stream level an unknown kind is not an error: it reads as Unknown, and its other
    // members are lost when it is written again. Names are matched by exact case, so "request" is
    // unknown too, even with a complete payload. The last case puts both the tag and the request
    // id after the nested operation.
    const ReadCase stream[] = {
        {R"({"kind":"Resume","transfer_id":1})", R"({"kind":"Unknown"})"},
        {R"({"kind":"request","req":{"request_id":1,"op":{"kind":"GetHomeDir"}}})", R"({"kind":"Unknown"})"},
        {R"({"req":{"op":{"kind":"MakeDir","path":"/n"},"request_id":2},"kind":"Request"})",
         R"({"kind":"Request","req":{"request_id":2,"op":{"kind":"MakeDir","path":"/n"}}})"},
    };
    for (const auto& c : stream) EXPECT_EQ(rewritten<FileStreamClient>(c.json), c.expected) << c.json;
}

TEST(FileOpRead, MalformedRequestsFailWithPositionedText) {
    // Columns count from 1 and point at the last character read. {"kind":"Teleport"} has 19
    // characters, and the error names column 18, the closing quote of the value. A missing field
    // is noticed only at the closing brace, so {"path":"/"} fails at column 12, its last. Unlike
    // the stream messages, an operation has no catch-all, so an unknown kind is refused with the
    // full list of names, in declared order. 4294967296 is one more than a u32 can hold.
    const ReadCase ops[] = {
        {R"({"kind":"Teleport"})",
         "unknown variant `Teleport`, expected one of `ListDir`, `GetHomeDir`, `MakeDir`, `StartUpload`, "
         "`FinalizeUpload`, `StartDownload`, `CancelTransfer`, `CreateClipboardPasteDir`, "
         "`ListDirRecursive`, "
         "`Delete`, `Copy` at line 1 column 18"},
        {R"({"kind":"listdir","path":"/","show_hidden":false})",
         "unknown variant `listdir`, expected one of `ListDir`, `GetHomeDir`, `MakeDir`, `StartUpload`, "
         "`FinalizeUpload`, `StartDownload`, `CancelTransfer`, `CreateClipboardPasteDir`, "
         "`ListDirRecursive`, "
         "`Delete`, `Copy` at line 1 column 17"},
        {R"({"path":"/"})", "missing field `kind` at line 1 column 12"},
        {R"({"kind":"ListDir","path":"/"})", "missing field `show_hidden` at line 1 column 29"},
        {R"({"kind":"ListDir","path":"/","show_hidden":"false"})",
         "invalid type: string \"false\", expected a boolean at line 1 column 50"},
        {R"({"kind":"ListDirRecursive","path":"/","show_hidden":false,"max_entries":4294967296})",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 82"},
        {R"({"kind":"ListDirRecursive","path":"/","show_hidden":false,"max_depth":-1})",
         "invalid value: integer `-1`, expected u32 at line 1 column 72"},
        {R"({"kind":"CancelTransfer","transfer_id":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 41"},
        {R"({"kind":"CancelTransfer"})", "missing field `transfer_id` at line 1 column 25"},
        {R"({"kind":"Copy","dest_dir":"/d"})", "missing field `src_paths` at line 1 column 31"},
        {R"({"kind":"Delete","paths":[1]})",
         "invalid type: integer `1`, expected a string at line 1 column 27"},
    };
    for (const auto& c : ops) EXPECT_EQ(read_error<FileOp>(c.json), c.expected) << c.json;

    // Results refuse unknown kinds as requests do, but with their own list of names, so adding a
    // result changes this text.
    EXPECT_EQ(read_error<FileOpResult>(R"({"kind":"Done"})"),
              "unknown variant `Done`, expected one of `ListDir`, `GetHomeDir`, `MakeDir`, `UploadStarted`, "
              "`UploadFinalized`, `DownloadStarted`, `Cancelled`, `ClipboardPasteDir`, `ListDirRecursive`, "
              "`Deleted`, `Copied`, `Error` at line 1 column 14");
    // The outer kind is valid here, so the failure comes from the nested code, and column 29 is
    // the closing quote of "Busy".
    EXPECT_EQ(read_error<FileOpResult>(R"({"kind":"Error","code":"Busy","message":""})"),
              "unknown variant `Busy`, expected one of `NotFound`, `PermissionDenied`, `AlreadyExists`, "
              "`NotADirectory`, `Other` at line 1 column 29");
    EXPECT_EQ(
        read_error<DirEntry>(
            R"({"name":"a","kind":"Socket","size":0,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false})"),
        "unknown variant `Socket`, expected one of `File`, `Directory`, `Symlink`, `Other` at line 1 column "
        "27");
    // Sizes are unsigned, so -1 is refused, whereas the same number is accepted as a modification
    // time in the read test above.
    EXPECT_EQ(
        read_error<DirEntry>(
            R"({"name":"a","kind":"File","size":-1,"modified_unix_seconds":0,"is_hidden":false,"is_readonly":false})"),
        "invalid value: integer `-1`, expected u64 at line 1 column 35");
}

// The viewer's byte fields go through the strict adapter, unlike the agent
// link's lenient codec.
TEST(FileStreamRead, ByteFieldsAreStrictBase64) {
    // The raw string holds a backslash and an "n", which the JSON reader turns into one newline
    // before decoding. Offset 4 therefore counts in the decoded text, while column 69 counts in
    // the document and is the closing quote of the value. An array of numbers is no substitute for
    // base64 text. In DownloadCredit the same key is a count, so valid base64 fails there as a
    // wrong type.
    const ReadCase cases[] = {
        {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QUJD\nREVG"})",
         "Invalid symbol 10, offset 4. at line 1 column 69"},
        {R"({"kind":"UploadChunk","transfer_id":1,"offset":0,"bytes":"QR=="})",
         "Invalid last symbol 82, offset 1. at line 1 column 63"},
        {R"({"kind":"ClipboardImage","png":"QQ"})", "Invalid padding at line 1 column 35"},
        {R"({"kind":"ClipboardImage","png":[65]})",
         "invalid type: sequence, expected a string at line 1 column 35"},
        {R"({"kind":"DownloadCredit","transfer_id":1,"bytes":"QUJD"})",
         "invalid type: string \"QUJD\", expected u64 at line 1 column 55"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<FileStreamClient>(c.json), c.expected) << c.json;
}

TEST(FileOpRead, RequestInsideInputEventFailsTheEvent) {
    // The operation itself is complete; what is missing is the id beside it. Column 51 is the
    // brace that closes "req", one before the brace of the event, so the error arises in the
    // nested request and passes up unchanged.
    EXPECT_EQ(read_error<InputEvent>(R"({"kind":"FileOp","req":{"op":{"kind":"GetHomeDir"}}})"),
              "missing field `request_id` at line 1 column 51");
}

}  // namespace
}  // namespace ov::proto

// The page files stored in the program: a read-only table from a path with a
// leading "/" ("/index.html", "/_app/env.js") to the file's bytes, brotli-
// compressed at build time, and the rule by which a request path is served.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "ov/base/error.h"

namespace ov::platform::shell {

struct PageFile {
    std::string_view path;
    std::span<const std::uint8_t> compressed;
    std::size_t size = 0;  // before compression
};

// Sorted by path (the build writes it so), looked up by exact match.
struct PageFiles {
    std::span<const PageFile> files;
    const PageFile* find(std::string_view path) const;
};

struct ServedPage {
    const PageFile* file = nullptr;
    std::string content_type;
};

// The file for a request path: the path itself, then with ".html" appended,
// then with "/index.html" appended, then "/index.html", so every client-side
// route loads the one page. Nothing only when the table has no index.html.
ServedPage resolve_page(const PageFiles& files, std::string_view request_path);

// The content type that goes with a file name's extension.
std::string content_type_for(std::string_view path);

// The stored bytes, decompressed.
Result<std::string> decompress(const PageFile& file);

}  // namespace ov::platform::shell

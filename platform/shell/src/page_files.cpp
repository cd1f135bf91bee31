/*
 * Finds pages in a table of Brotli-compressed files held in memory. resolve_page turns a request
 * path into a table entry and its content type by trying several names through PageFiles::find;
 * decompress unpacks an entry as a separate step. The type follows the file found, not the path
 * asked for, so a fallback to /index.html is served as HTML.
 */
#include "ov/platform/shell/page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ov::platform::shell {

const PageFile* PageFiles::find(std::string_view path) const {
    // The binary search needs files sorted by path in byte order; in an unsorted table it could
    // miss entries that are there.
    auto it = std::lower_bound(files.begin(), files.end(), path,
                               [](const PageFile& f, std::string_view p) { return f.path < p; });
    if (it == files.end() || it->path != path) return nullptr;
    return &*it;
}

ServedPage resolve_page(const PageFiles& files, std::string_view request_path) {
    std::string path(request_path);
    if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    // The first hit wins. /docs/ tries /docs/, /docs.html, /docs/index.html and then /index.html;
    // for / the prefix is empty, so the third name is /index.html and not //index.html.
    const std::string candidates[] = {path, trimmed + ".html", (trimmed == "/" ? "" : trimmed) + "/index.html",
                                      "/index.html"};
    for (const auto& candidate : candidates) {
        if (const PageFile* f = files.find(candidate)) return {f, content_type_for(f->path)};
    }
    return {};
}

std::string content_type_for(std::string_view path) {
    // Module scripts served with any other type silently do not run.
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain; charset=utf-8"},
        {".wasm", "application/wasm"},
    }};
    auto slash = path.rfind('/');
    // Only the last segment counts, so the dot in /dir.d/noext does not start an extension.
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(name.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
        for (const auto& [e, type] : kTypes)
            if (e == ext) return std::string(type);
    }
    return "application/octet-stream";
}

Result<std::string> decompress(const PageFile& file) {
    std::string out(file.size, '\0');
    std::size_t out_size = out.size();
    auto r = BrotliDecoderDecompress(file.compressed.size(), file.compressed.data(), &out_size,
                                     reinterpret_cast<std::uint8_t*>(out.data()));
    // out_size went in as the capacity and comes back as the bytes written, so output shorter than
    // the recorded size is an error too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size)
        return fail("decompress " + std::string(file.path) + ": corrupt stored page file");
    return out;
}

}  // namespace ov::platform::shell

/*
 * Checks path resolution, content types and decompression against small tables packed with the
 * real Brotli encoder. Table sorts and compresses its input and owns the strings and bytes behind
 * the entries; site() shares one such table between the tests that only read it. The tests for
 * corrupt data and for a missing index build their own data, because the shared table has neither
 * case.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "ov/platform/shell/page_files.h"

namespace ov::platform::shell {
namespace {

// A table built the way the build step builds it: sorted, compressed.
class Table {
public:
    explicit Table(std::vector<std::pair<std::string, std::string>> files) {
        // find does a binary search, so the entries must be in path order whatever order a test
        // lists them in.
        std::sort(files.begin(), files.end());
        for (auto& [path, data] : files) {
            paths_.push_back(path);
            std::vector<std::uint8_t> packed(BrotliEncoderMaxCompressedSize(data.size()) + 16);
            // size goes into the encoder as the room available and comes out as the packed length,
            // to which the buffer is then cut.
            std::size_t size = packed.size();
            EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                              reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                                              packed.data()));
            packed.resize(size);
            packed_.push_back(std::move(packed));
            entries_.push_back({paths_.back(), packed_.back(), data.size()});
        }
        files_.files = entries_;
    }
    const PageFiles& files() const { return files_; }

private:
    // A deque leaves its existing elements where they are when push_back grows it, so an entry
    // made from paths_.back() or packed_.back() can refer to that element while later files are
    // added. A vector could move its elements on growth.
    std::deque<std::string> paths_;
    std::deque<std::vector<std::uint8_t>> packed_;
    std::vector<PageFile> entries_;
    PageFiles files_;
};

const Table& site() {
    static const Table t({{"/index.html", "<html>index</html>"},
                          {"/_app/env.js", "export const env = {};"},
                          {"/_app/version.json", "{\"version\":\"1\"}"},
                          {"/favicon.png", std::string("\x89PNG\r\n\x1a\n", 8)},
                          {"/about.html", "about"},
                          {"/docs/index.html", "docs"},
                          {"/empty.txt", ""},
                          {"/style.CSS", "body{}"}});
    return t;
}

TEST(PageFilesTest, RequestPathsResolveByTheFallbackOrder) {
    // The file that must be found can differ from the one requested: /v2/setup misses as itself,
    // as /v2/setup.html and as /v2/setup/index.html, and ends at /index.html. /missing.js ends
    // there too, so its expected type is HTML and not JavaScript.
    struct Case {
        const char* request;
        const char* file;
        const char* type;
    } cases[] = {
        {"/_app/env.js", "/_app/env.js", "text/javascript; charset=utf-8"},
        {"/_app/version.json", "/_app/version.json", "application/json"},
        {"/favicon.png", "/favicon.png", "image/png"},
        {"/", "/index.html", "text/html; charset=utf-8"},
        {"", "/index.html", "text/html; charset=utf-8"},
        {"/v2/setup", "/index.html", "text/html; charset=utf-8"},
        {"/v2", "/index.html", "text/html; charset=utf-8"},
        {"/about", "/about.html", "text/html; charset=utf-8"},
        {"/docs", "/docs/index.html", "text/html; charset=utf-8"},
        {"/docs/", "/docs/index.html", "text/html; charset=utf-8"},
        {"/missing.js", "/index.html", "text/html; charset=utf-8"},
        {"/INDEX.HTML", "/index.html", "text/html; charset=utf-8"},  // exact match only: falls back
        {"/style.CSS", "/style.CSS", "text/css; charset=utf-8"},
        {"/empty.txt", "/empty.txt", "text/plain; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        ServedPage page = resolve_page(site().files(), c.request);
        ASSERT_NE(page.file, nullptr);
        EXPECT_EQ(page.file->path, c.file);
        EXPECT_EQ(page.content_type, c.type);
    }
}

TEST(PageFilesTest, StoredBytesComeBackDecompressed) {
    // These cover text, bytes that are not text, and a file of size 0, which must decompress to an
    // empty string and not to an error.
    for (const char* path : {"/index.html", "/favicon.png", "/empty.txt"}) {
        const PageFile* f = site().files().find(path);
        ASSERT_NE(f, nullptr);
        auto bytes = decompress(*f);
        ASSERT_TRUE(bytes) << bytes.error().to_string();
        EXPECT_EQ(bytes->size(), f->size);
    }
    EXPECT_EQ(*decompress(*site().files().find("/index.html")), "<html>index</html>");
}

TEST(PageFilesTest, CorruptStoredBytesAreAnErrorNotGarbage) {
    const std::uint8_t junk[] = {1, 2, 3, 4, 5};
    // The recorded size of 10 only sets the output buffer; the five bytes are expected to fail in
    // the decoder, and the error must name the path.
    PageFile f{"/x.js", junk, 10};
    auto bytes = decompress(f);
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error().to_string(), "decompress /x.js: corrupt stored page file");
}

TEST(PageFilesTest, ATableWithoutIndexServesNothingForUnknownPaths) {
    Table t(std::vector<std::pair<std::string, std::string>>{{"/a.js", "a"}});
    // All four candidates miss here, the last being /index.html, so the result carries a null file
    // that callers have to check for.
    EXPECT_EQ(resolve_page(t.files(), "/v2").file, nullptr);
    EXPECT_NE(resolve_page(t.files(), "/a.js").file, nullptr);
}

TEST(PageFilesTest, ContentTypesFollowTheExtension) {
    EXPECT_EQ(content_type_for("/a/b.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(content_type_for("/logo.svg"), "image/svg+xml");
    EXPECT_EQ(content_type_for("/font.woff2"), "font/woff2");
    EXPECT_EQ(content_type_for("/noext"), "application/octet-stream");
    // The only dot belongs to the folder, so the name has no extension and gets the default type.
    EXPECT_EQ(content_type_for("/dir.d/noext"), "application/octet-stream");
}

}  // namespace
}  // namespace ov::platform::shell

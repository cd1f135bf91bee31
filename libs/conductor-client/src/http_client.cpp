/*
 * Performs one blocking HTTP exchange per send call on a libcurl easy handle borrowed from a pool.
 * The URL and headers are vetted first; then the handle is configured, and libcurl calls back into
 * a Transfer on the stack that collects the status and body and carries the stop token. The handle
 * goes back to the pool before the outcome is judged, and whether the answer's head was complete
 * decides between a failed send and a response with a broken body. The URL check and the lossy
 * UTF-8 conversion also serve callers outside the client.
 */
#include "ov/conductor_client/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

namespace ov::conductor_client {

namespace detail {
extern const std::string_view kWebPkiRoots;
}  // namespace detail

std::string_view built_in_web_pki_roots() { return detail::kWebPkiRoots; }

namespace {

// libcurl's global setup must not run concurrently with itself, so every entry point here that may
// be the first to touch libcurl comes through this flag.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool is_loopback_host(std::string_view host) {
    if (iequals(host, "localhost")) return true;
    std::string h(host);
    in_addr v4{};
    if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') {
        std::string inner = h.substr(1, h.size() - 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, inner.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
    }
    return false;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

// Uses libcurl's own parser, so the host vetted here is read by the same library that later
// connects. With no flags set, a text without a scheme is an error rather than a guess.
Result<UrlParts> parse_url(const std::string& url) {
    CURLU* u = curl_url();
    if (!u) return fail("out of memory");
    UrlParts parts;
    CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) {
        curl_url_cleanup(u);
        return fail(std::string("invalid URL: ") + curl_url_strerror(rc));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK && scheme) parts.scheme = scheme;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) parts.host = host;
    // Both strings were allocated by libcurl and belong to this function; curl_free accepts the
    // null left by a part that was not found.
    curl_free(scheme);
    curl_free(host);
    curl_url_cleanup(u);
    return parts;
}

// A CR or LF would end the header line and start another one, and a NUL would cut short the C
// string handed to libcurl.
bool valid_header_text(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

struct Transfer {
    std::string body;
    std::uint16_t status = 0;
    bool head_complete = false;
    std::stop_token stop;
};

// Returning anything other than the number of bytes received makes libcurl abort the transfer, so
// the full count is reported back.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    static_cast<Transfer*>(user)->body.append(data, size * count);
    return size * count;
}

// libcurl calls this once for each header line, including the status line and the blank line that
// ends a head. In "HTTP/1.1 401 Unauthorized" the first blank is at index 8, and the digits at 9
// to 11 give 401.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    if (line.starts_with("HTTP/")) {
        // A new head begins (after a proxy's CONNECT answer or a 1xx): only
        // the last one is the answer.
        t->head_complete = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            unsigned code = 0;
            for (size_t i = sp + 1; i < sp + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') return size * count;
                code = code * 10 + static_cast<unsigned>(c - '0');
            }
            t->status = static_cast<std::uint16_t>(code);
        }
    } else if (line == "\r\n" || line == "\n") {
        // The end of a head; interim answers (1xx) are followed by another.
        if (t->status >= 200) t->head_complete = true;
    }
    return size * count;
}

// A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which send
// reports as "request cancelled".
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

}  // namespace

// Handles waiting for reuse, shared by copies of a client and guarded by mu. A handle taken out
// belongs to the borrower alone, so each transfer has its own, and the pool grows to the largest
// number in use at once. The destructor frees only the handles that were given back.
struct HttpClient::Pool {
    std::mutex mu;
    std::vector<CURL*> idle;

    ~Pool() {
        for (CURL* h : idle) curl_easy_cleanup(h);
    }
    CURL* take() {
        {
            std::lock_guard lock(mu);
            if (!idle.empty()) {
                CURL* h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        return curl_easy_init();
    }
    void give_back(CURL* h) {
        // The reset drops options that point into the finished send call, such as its error buffer
        // and Transfer, but keeps open connections for reuse. It must come before the push, after
        // which another thread may take the handle.
        curl_easy_reset(h);
        std::lock_guard lock(mu);
        idle.push_back(h);
    }
};

Result<HttpClient> HttpClient::create(HttpClientOptions options) {
    global_init();
    auto pool = std::make_shared<Pool>();
    // Shows early that a handle can be made, then leaves it in the pool for the first request.
    CURL* probe = curl_easy_init();
    if (!probe) return fail("could not create an HTTP client");
    pool->give_back(probe);
    return HttpClient(options, std::move(pool));
}

namespace {

// Whether the URL may be used; true when its host is a loopback host.
Result<bool> vet_url(const std::string& url) {
    // check_url can be called before any client exists, so the setup cannot be left to create.
    global_init();
    OV_TRY(auto parts, parse_url(url));
    bool loopback = is_loopback_host(parts.host);
    if (parts.scheme == "https") return loopback;
    if (parts.scheme == "http") {
        if (loopback) return true;
        return fail("refusing plain http:// to a host that is not loopback (" + parts.host + "); use https://");
    }
    return fail("unsupported URL scheme \"" + parts.scheme + "\"");
}

}  // namespace

Status check_url(const std::string& url) {
    OV_TRY(auto loopback, vet_url(url));
    (void)loopback;
    return {};
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::stop_token stop) const {
    // Runs before a handle is taken, so a refused URL never reaches the network. The loopback
    // result is used again for the proxy setting.
    OV_TRY(bool loopback, vet_url(request.url));
    if (request.method != "GET" && request.method != "POST") return fail("unsupported method " + request.method);
    bool has_content_type = false;
    for (const auto& h : request.headers) {
        // A colon ends the name on the wire, so one inside it would shift part of the name into
        // the value.
        if (h.name.empty() || !valid_header_text(h.name) || h.name.find(':') != std::string::npos)
            return fail("invalid header name");
        if (!valid_header_text(h.value)) return fail("invalid value for header " + h.name);
        if (iequals(h.name, "Content-Type")) has_content_type = true;
    }

    // Once a handle is held there is no return until it has been given back and the header list
    // freed; a new early exit in between would have to do both.
    CURL* h = pool_->take();
    if (!h) return fail("could not create an HTTP request");

    curl_slist* headers = nullptr;
    auto add = [&](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
    for (const auto& hd : request.headers) add(hd.name + ": " + hd.value);
    // Take back libcurl's own defaults: the Parts name every header that
    // goes out.
    add("Accept:");
    add("Expect:");
    // libcurl labels a POST as form data by default. A header name with nothing after its colon
    // tells it to leave that header out.
    if (request.method == "POST" && !has_content_type) add("Content-Type:");

    Transfer t;
    t.stop = stop;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A 3xx therefore reaches the caller as an ordinary answer, and the request's headers are not
    // sent on to another host.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name, in addition to the chain check
    // above.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!detail::kWebPkiRoots.empty()) {
        // Only the built-in roots: libcurl's default CA file and folder are
        // switched off so the machine's store adds nothing.
        curl_blob roots{const_cast<char*>(detail::kWebPkiRoots.data()), detail::kWebPkiRoots.size(),
                        CURL_BLOB_NOCOPY};
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &roots);
    }
    // Keeps libcurl from using signals for its time limits, which would disturb a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // A proxy's answer to CONNECT is not the conductor's answer: a TLS
    // failure after it must not pass for a 200.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // A proxy from the environment never sees loopback traffic.
    if (loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // With a zero timeout the option is left unset, which libcurl takes as no limit.
    if (options_.timeout.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // libcurl leaves the progress callback off by default; without this line a stop request would
    // go unnoticed.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    if (request.method == "POST") {
        // libcurl reads the body during perform; it must outlive this block.
        static const std::string kNoBody;
        const std::string& body = request.body ? *request.body : kNoBody;
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets a body containing NUL bytes go out whole, as libcurl would
        // otherwise measure it as a C string.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }

    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(headers);
    // errbuf holds the more specific text when libcurl wrote one; otherwise the general text for
    // the code is used.
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    pool_->give_back(h);

    auto failure = [&]() -> Error {
        if (rc == CURLE_ABORTED_BY_CALLBACK) return Error("request cancelled");
        if (rc == CURLE_OPERATION_TIMEDOUT) return Error("operation timed out: " + detail);
        return Error(detail);
    };
    // Without a complete head there is no answer to report, so the whole call fails. If a 500
    // arrives in full and the connection then drops, the caller still gets status 500, with the
    // error in place of the body.
    if (rc != CURLE_OK && !t.head_complete) return fail(failure());
    HttpResponse response;
    response.status = t.status;
    if (rc == CURLE_OK)
        response.body = std::move(t.body);
    else
        response.body = std::unexpected(failure().context("error reading the answer body"));
    return response;
}

// Walks the bytes once, copying each valid sequence unchanged. The lead byte sets the length and
// the range allowed for the second byte, which rules out overlong forms (after E0 and F0),
// surrogates (after ED) and values above U+10FFFF (after F4).
std::string utf8_lossy(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = byte(i);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if (c >= 0xE1 && c <= 0xEC) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c >= 0xEE && c <= 0xEF) len = 3;
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        // The byte cannot start a sequence: a stray continuation byte, C0, C1, or F5 and above. It
        // alone is replaced.
        if (len == 0) {
            out += kReplacement;
            ++i;
            continue;
        }
        // Replace the longest valid prefix of a broken sequence by one U+FFFD.
        size_t k = 1;
        // For E2 82 41 the loop stops at k = 2, as 41 is no continuation byte; E2 82 becomes one
        // U+FFFD and 41 is then read afresh as "A". A sequence cut off by the end of the input
        // stops the same way.
        while (k < len && i + k < s.size()) {
            unsigned char b = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, u = k == 1 ? hi : 0xBF;
            if (b < l || b > u) break;
            ++k;
        }
        if (k == len) {
            out.append(s.substr(i, len));
        } else {
            out += kReplacement;
        }
        // k is at least 1, so the walk always moves forward.
        i += k;
    }
    return out;
}

}  // namespace ov::conductor_client

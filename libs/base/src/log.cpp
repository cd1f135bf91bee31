/*
 * Decides which log lines pass and writes them through one shared spdlog logger. A filter text is
 * parsed into rules, and the rules are turned into a level stored in each registered Target, so a
 * filter change has to visit all of them. The registry's mutex guards the rules, the logger and
 * the lists of targets and captures; functions ending in _locked expect the caller to hold it.
 * OV_LOG is read lazily by the first Target or level query, unless init or set_filter has already
 * chosen the rules.
 */
#include "ov/base/log.h"

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <vector>

namespace ov::log {

namespace {

struct Rule {
    std::string module;  // empty: the default
    Level level;
};

struct Registry {
    std::mutex mu;
    std::vector<Target*> targets;
    // The first rule is the default and has to exist: level_locked starts from front() without
    // checking for an empty list.
    std::vector<Rule> rules{{"", Level::info}};
    std::shared_ptr<spdlog::logger> out;
    // Set once the rules have been chosen by any route, so a Target built later does not replace
    // them with OV_LOG.
    bool filter_from_env_done = false;
    std::vector<Capture*> captures;
    // The filter text whose ignored item has been reported: a program that
    // sets up its output twice (a log file that cannot be opened) says it once.
    std::optional<std::string> reported_filter;
};

Registry& registry() {
    static Registry* r = new Registry;  // outlives every static Target
    return *r;
}

std::optional<Level> parse_level(std::string_view s) {
    static constexpr std::pair<std::string_view, Level> kNames[] = {
        {"trace", Level::trace}, {"debug", Level::debug}, {"info", Level::info},
        {"warn", Level::warn},   {"error", Level::error}, {"off", Level::off},
    };
    for (auto [name, level] : kNames) {
        // The sizes are compared first because std::equal reads as many characters from name as s
        // has. Only s is lowered, so "WARN" matches "warn".
        if (s.size() == name.size() &&
            std::equal(s.begin(), s.end(), name.begin(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            return level;
    }
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

const Target& log_target() {
    // Building a Target locks the registry, so the first call must come from code that does not
    // hold that mutex.
    static const Target* t = new Target("orvendal_base::log");  // lives as long as the registry
    return *t;
}

// The rules of a filter, or the first item that does not parse.
struct Parsed {
    std::vector<Rule> rules;
    std::optional<std::string> bad_item;
};

// Reads comma-separated items on top of a default of info. "warn,net=debug" gives the rules {"",
// warn} and {"net", debug}. A bare level replaces the default, so the last one wins; empty items
// are skipped. One bad item discards the whole filter, including the items before it.
Parsed parse_items(std::string_view filter) {
    std::vector<Rule> rules{{"", Level::info}};
    while (!filter.empty()) {
        auto comma = filter.find(',');
        auto item = trim(filter.substr(0, comma));
        filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            auto level = parse_level(item);
            if (level) {
                rules.front().level = *level;
            } else {
                // A bare module name enables everything for it.
                rules.push_back({std::string(item), Level::trace});
            }
            continue;
        }
        auto module = trim(item.substr(0, eq));
        auto level = parse_level(trim(item.substr(eq + 1)));
        if (module.empty() || !level) return {{}, std::string(item)};
        rules.push_back({std::string(module), *level});
    }
    return {std::move(rules), std::nullopt};
}

Result<std::vector<Rule>> parse_filter(std::string_view filter) {
    auto parsed = parse_items(filter);
    if (parsed.bad_item) return fail("invalid log filter item \"" + *parsed.bad_item + "\"");
    return std::move(parsed.rules);
}

// Matches whole path segments: "a::b" covers "a::b" and "a::b::c" but not "a::bc", because what
// follows the module must begin with "::".
bool covers(std::string_view module, std::string_view target) {
    if (module.empty()) return true;
    if (!target.starts_with(module)) return false;
    return target.size() == module.size() || target.substr(module.size()).starts_with("::");
}

// The longest covering module wins. The comparison is >=, so of two rules for the same module the
// later one applies.
Level level_locked(const Registry& r, std::string_view target) {
    const Rule* best = &r.rules.front();
    for (const auto& rule : r.rules)
        if (covers(rule.module, target) && rule.module.size() >= best->module.size()) best = &rule;
    return best->level;
}

void load_env_filter_locked(Registry& r) {
    if (r.filter_from_env_done) return;
    // Set before parsing, so an OV_LOG that does not parse is tried once and the current rules
    // stay.
    r.filter_from_env_done = true;
    if (const char* env = std::getenv("OV_LOG")) {
        if (auto parsed = parse_items(env); !parsed.bad_item) r.rules = std::move(parsed.rules);
    }
}

std::shared_ptr<spdlog::logger> make_logger(const Options& options) {
    std::vector<spdlog::sink_ptr> sinks;
    // NO_COLOR counts only with a value: an empty one leaves colour on.
    const char* no_color = std::getenv("NO_COLOR");
    // Colour needs the option, no non-empty NO_COLOR and a terminal on standard output; piped
    // output stays free of escape codes.
    bool color = options.color && (no_color == nullptr || *no_color == '\0') && isatty(STDOUT_FILENO);
    if (color)
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    else
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
    if (!options.file_path.empty())
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file_path));
    auto logger = std::make_shared<spdlog::logger>("ov", sinks.begin(), sinks.end());
    logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5l%$ %v", spdlog::pattern_time_type::utc);
    // Targets do the filtering before a line gets here, so the logger itself lets every level
    // through.
    logger->set_level(spdlog::level::trace);
    // Without flush_every_line, lines below warn may stay buffered until a warn or error line
    // flushes them.
    logger->flush_on(options.flush_every_line ? spdlog::level::trace : spdlog::level::warn);
    return logger;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::trace: return spdlog::level::trace;
        case Level::debug: return spdlog::level::debug;
        case Level::info: return spdlog::level::info;
        case Level::warn: return spdlog::level::warn;
        case Level::error: return spdlog::level::err;
        case Level::off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

}  // namespace

// Appends " name=value" and quotes the value where it would be hard to split off again: when it is
// empty or holds a space, a quote, an equals sign or a control byte. Escapes are applied only
// inside quotes.
void append_field(std::string& out, std::string_view name, std::string_view value) {
    out += ' ';
    out += name;
    out += '=';
    bool quote = value.empty() || std::any_of(value.begin(), value.end(), [](char c) {
                     return c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20;
                 });
    if (!quote) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    static constexpr char kHex[] = "0123456789abcdef";
                    out += "\\x";
                    out += kHex[(c >> 4) & 0xF];
                    out += kHex[c & 0xF];
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

Target::Target(std::string_view name) : name_(name), level_(static_cast<int>(Level::info)) {
    auto& r = registry();
    // Level and registration share one lock, so a filter change cannot fall between them and leave
    // this target with an old level.
    std::lock_guard lock(r.mu);
    load_env_filter_locked(r);
    level_.store(static_cast<int>(level_locked(r, name_)));
    r.targets.push_back(this);
}

Target::~Target() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Filter changes write through these pointers, so a target must leave the list before its
    // memory goes.
    std::erase(r.targets, this);
}

void Target::emit(Level level, std::string_view msg, std::string_view fields) const {
    auto& r = registry();
    std::shared_ptr<spdlog::logger> out;
    {
        std::lock_guard lock(r.mu);
        if (!r.out) r.out = make_logger(Options{});
        // The copy keeps the logger alive while the line is written outside the lock, even if init
        // replaces it meanwhile.
        out = r.out;
        // Captures are filled under the registry lock, which keeps a Capture from being destroyed
        // while it is recording. The lock order is registry first, then the capture's own mutex.
        for (auto* c : r.captures)
            c->record(Line{level, std::string(name_), std::string(msg), std::string(fields)});
    }
    out->log(to_spdlog(level), "{}: {}{}", name_, msg, fields);
}

FilterChoice choose_filter(std::string_view filter) {
    auto parsed = parse_items(filter);
    if (!parsed.bad_item) return {std::string(filter), std::nullopt};
    return {"info", std::move(parsed.bad_item)};
}

// Tries the option's filter, then OV_LOG, then "info". Everything that can fail is done before the
// lock is taken, so a failed init leaves the previous rules and logger in place.
Status init(const Options& options) {
    auto& r = registry();
    std::string text = options.filter;
    if (text.empty()) {
        const char* env = std::getenv("OV_LOG");
        text = env ? env : "info";
    }
    auto choice = choose_filter(text);
    // choose_filter returns either a text that parsed or "info", so this second parse has no bad
    // item to check for.
    auto rules = std::move(parse_items(choice.filter).rules);
    std::shared_ptr<spdlog::logger> logger;
    try {
        logger = make_logger(options);
    } catch (const spdlog::spdlog_ex& e) {
        return fail(std::string("open log output: ") + e.what());
    }
    bool report = false;
    {
        std::lock_guard lock(r.mu);
        r.filter_from_env_done = true;
        r.rules = std::move(rules);
        r.out = std::move(logger);
        for (auto* t : r.targets) t->set_level(level_locked(r, t->name()));
        // Compared before reported_filter is overwritten below. A valid filter clears the memory,
        // so the same bad text is reported again if it returns later.
        report = choice.ignored_item && r.reported_filter != text;
        if (choice.ignored_item)
            r.reported_filter = text;
        else
            r.reported_filter.reset();
    }
    // Logged after the lock is released, since emit takes the same mutex and would deadlock.
    if (report) log_target().warn("invalid log filter; logging at info", "ignored", *choice.ignored_item, "filter", text);
    return {};
}

Status set_filter(std::string_view filter) {
    // A filter that does not parse returns here, before any rule or target level has changed.
    OV_TRY(auto rules, parse_filter(filter));
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.filter_from_env_done = true;
    r.rules = std::move(rules);
    for (auto* t : r.targets) t->set_level(level_locked(r, t->name()));
    return {};
}

Capture::Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    r.captures.push_back(this);
}

Capture::~Capture() {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    std::erase(r.captures, this);
}

void Capture::record(Line line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
}

std::vector<Line> Capture::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

std::size_t Capture::count(std::string_view message) const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.message == message; }));
}

Level level_for(std::string_view target) {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    // Needed when no Target has been built yet; otherwise the answer would come from the built-in
    // info rule.
    load_env_filter_locked(r);
    return level_locked(r, target);
}

}  // namespace ov::log

/*
 * Filters log messages by level and target, puts the current chain of spans in front and sends the
 * result to the installed spdlog sinks. install() publishes a finished State through one atomic
 * pointer, so writers read the filter and the sinks without taking a lock. Each thread has at most
 * one current span, which SpanScope swaps in and out, and a span keeps its ancestors alive through
 * shared ownership. write() brings the two together: it picks up the State, renders the spans and
 * hands one message to the sinks in turn.
 */
#include "rt/log.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/sink.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <utility>

namespace rt::log {

// The base class lets the bare pointer in `t_current` be turned back into an owner, which works
// only while a shared_ptr holds the object. The link to the parent keeps outer spans alive after
// their own handles are gone.
struct SpanData : std::enable_shared_from_this<SpanData> {
  SpanData(Level level, std::string target, std::string name, std::string fields,
           std::shared_ptr<const SpanData> parent)
      : level(level), target(std::move(target)), name(std::move(name)), fields(std::move(fields)),
        parent(std::move(parent)) {}
  Level level;
  std::string target;
  std::string name;
  std::string fields;
  std::shared_ptr<const SpanData> parent;
};

namespace {

// Kept alive by whoever made it current (a SpanScope's span or a task's executor).
thread_local const SpanData* t_current = nullptr;

struct State {
  Filter filter;
  std::vector<spdlog::sink_ptr> sinks;
  const State* replaced = nullptr;  // kept reachable, so a leak checker sees it is kept on purpose
};

// Installed states are never freed: a thread that loaded the pointer may still be writing.
std::atomic<const State*> g_state{nullptr};
std::mutex g_install;  // installs one at a time, so each keeps the state it replaced

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    // spdlog's `critical` and `off` have no counterpart here and also become `error`.
    default: return Level::error;
  }
}

// Each text is five characters wide, so the targets line up.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  return "ERROR";
}

// Appends the line without its newline; returns the offsets of the level text for colouring.
std::pair<size_t, size_t> append_line(spdlog::memory_buf_t& out,
                                      std::chrono::system_clock::time_point when, Level level,
                                      std::string_view target, std::string_view message) {
  using namespace std::chrono;
  auto since = when.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto micros = duration_cast<microseconds>(since - secs).count();
  // duration_cast rounds towards zero, so a time before 1970 leaves a negative rest. A quarter of
  // a second before it gives 0 s and -250000 µs, corrected here to -1 s and 750000 µs.
  if (micros < 0) {
    micros += 1'000'000;
    secs -= seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // Fails when the year does not fit; the line is still written, with a placeholder for the time.
  if (gmtime_r(&t, &tm) != nullptr) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z",
                   tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                   micros);
  } else {
    fmt::format_to(std::back_inserter(out), "<unknown time>");
  }
  out.push_back(' ');
  // Taken as an offset into the whole buffer, so it stays right if `out` already held text.
  size_t start = out.size();
  auto lt = level_text(level);
  out.append(lt.data(), lt.data() + lt.size());
  size_t end = out.size();
  out.push_back(' ');
  out.append(target.data(), target.data() + target.size());
  out.append(std::string_view(": "));
  out.append(message.data(), message.data() + message.size());
  return {start, end};
}

class LineFormatter final : public spdlog::formatter {
 public:
  // The logger name in `msg` carries the spans and the target, as write() put them there.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto [start, end] = append_line(
        dest, msg.time, from_spdlog(msg.level),
        std::string_view(msg.logger_name.data(), msg.logger_name.size()),
        std::string_view(msg.payload.data(), msg.payload.size()));
    // Colour only the level text, as offsets into the formatted line.
    msg.color_range_start = start;
    msg.color_range_end = end;
    dest.push_back('\n');
  }
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

}  // namespace

// The longest matching prefix wins. With rows "rt" at warn and "rt::http" at debug, "rt::http::x"
// gets debug, "rt::log" gets warn and "app" the default. The match is plain text, so "rt" also
// covers "rtx". `matched` lets an empty prefix override the default, and of two equal prefixes the
// first row counts.
Level Filter::level_for(std::string_view target) const {
  Level best = default_;
  size_t best_len = 0;
  bool matched = false;
  for (const auto& [prefix, level] : rows_) {
    if (target.starts_with(prefix) && (!matched || prefix.size() > best_len)) {
      best = level;
      best_len = prefix.size();
      matched = true;
    }
  }
  return best;
}

void install(Filter filter, std::vector<spdlog::sink_ptr> sinks) {
  for (auto& s : sinks) {
    s->set_formatter(make_line_formatter());
    // The State's filter decides what is written; a stricter level in a sink would drop lines that
    // the filter lets through.
    s->set_level(spdlog::level::trace);
  }
  auto* next = new State{std::move(filter), std::move(sinks)};
  std::lock_guard lock(g_install);
  next->replaced = g_state.load(std::memory_order_acquire);
  // Pairs with the acquire loads in enabled() and write(): a thread that sees the new pointer also
  // sees the finished State.
  g_state.store(next, std::memory_order_release);
}

// Also false before the first install and when there are no sinks.
bool enabled(Level level, std::string_view target) {
  const State* s = g_state.load(std::memory_order_acquire);
  return s != nullptr && !s->sinks.empty() && s->filter.enabled(level, target);
}

Span::Span(Level level, std::string target, std::string name, std::string fields, Parent parent)
    : data_(std::make_shared<const SpanData>(
          level, std::move(target), std::move(name), std::move(fields),
          parent == Parent::current && t_current != nullptr ? t_current->shared_from_this() : nullptr)) {}

// The parent is this span, whatever is current on the thread.
Span Span::child(Level level, std::string target, std::string name, std::string fields) const {
  return Span(std::make_shared<const SpanData>(level, std::move(target), std::move(name), std::move(fields), data_));
}

Span Span::current() {
  return t_current != nullptr ? Span(t_current->shared_from_this()) : Span();
}

// The scope owns its own span but holds the earlier one as a bare pointer. Scopes must therefore
// end in reverse order, on the thread where they began.
SpanScope::SpanScope(Span span) noexcept
    : span_(std::move(span)), old_(std::exchange(t_current, span_.get())) {}
SpanScope::~SpanScope() { t_current = old_; }

namespace {

// Recurses to the parent first, so the outermost span comes first: "a" with fields "x=1" around
// "b" gives "a{x=1}:b:". A span that the filter turns off is left out, but its ancestors are still
// considered.
void append_spans(std::string& out, const Filter& filter, const SpanData* span) {
  if (span == nullptr) return;
  append_spans(out, filter, span->parent.get());
  if (!filter.enabled(span->level, span->target)) return;
  out += span->name;
  if (!span->fields.empty()) {
    out += '{';
    out += span->fields;
    out += '}';
  }
  out += ':';
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
  const State* s = g_state.load(std::memory_order_acquire);
  if (s == nullptr || !s->filter.enabled(level, target)) return;
  // The spans go in front of the target, so every output formats them alike.
  std::string spans;
  append_spans(spans, s->filter, t_current);
  if (!spans.empty()) {
    spans += ' ';
    spans += target;
    target = spans;
  }
  // The message only views its texts, so `spans` must live unchanged until the last sink is done.
  spdlog::details::log_msg msg(spdlog::source_loc{},
                               spdlog::string_view_t(target.data(), target.size()),
                               to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  for (const auto& sink : s->sinks) {
    // Inside the loop, so the sinks after a failing one still get the line.
    try {
      sink->log(msg);
      sink->flush();
    } catch (...) {
      // A failing output must never take the caller down with it.
    }
  }
}

// `target` is used as given; the current spans are not added.
std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message) {
  spdlog::memory_buf_t buf;
  append_line(buf, when, level, target, message);
  return std::string(buf.data(), buf.size());
}

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

}  // namespace rt::log

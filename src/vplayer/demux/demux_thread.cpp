/*
 * Reads a medium on one thread and feeds its packets to the video, audio and subtitle queues. The
 * outer loop waits out hibernation, opens the input, publishes its description and enables the
 * chosen streams, then runs the read loop until a wake demands a new open or reading is over.
 * Requests from other threads arrive as queued commands, carried out between reads; a pending flag
 * cuts a blocking read short for them. A seek raises the session's serial, which packets and end
 * markers carry, so data from before a seek can be told from data after it.
 */
#include "vplayer/demux/demux_thread.hpp"

#include "vplayer/demux/demux_input.hpp"
#include "vplayer/demux/stream_choice.hpp"
#include "vplayer/subtitles/sub_store.hpp"
#include "vplayer/core/player_rules.hpp"

#include <rt/log.hpp>
#include <rt/text.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <thread>

namespace velmora_anime::vplayer {
namespace {

constexpr std::string_view kDemuxThreadLog = "velmora_anime::vplayer::demux";
constexpr uint64_t kByteLimit = 50331648;           // 48 MiB
constexpr uint64_t kWholeEpisodeBytes = 1610612736;  // 1.5 GiB
constexpr double kTimeLimit = 60;
constexpr double kWholeEpisodeTime = 7200;
constexpr double kPausedAhead = 10;

// Turns zero, negative, NaN and infinite lengths into "unknown", so that they never compete as a
// duration candidate.
std::optional<double> positive(double v) {
  if (std::isfinite(v) && v > 0) return v;
  return std::nullopt;
}

// An empty `v` leaves the slot alone, so one stream without a length does not erase what another
// stream gave.
void keep_max(std::optional<double>& slot, std::optional<double> v) {
  if (v && (!slot || *v > *slot)) slot = v;
}

// Frame rate for facts and frame counts: average when both terms are at least 1, else the real
// base rate when its denominator is set.
double facts_frame_rate(const AVStream* st) {
  if (st->avg_frame_rate.num >= 1 && st->avg_frame_rate.den >= 1) return av_q2d(st->avg_frame_rate);
  if (st->r_frame_rate.den != 0) return av_q2d(st->r_frame_rate);
  // Zero stands for an unknown rate. The frame-count estimate then drops out, since it needs a
  // rate above 1.
  return 0;
}

bool all_digits(std::string_view t) {
  return !t.empty() && std::ranges::all_of(t, [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "36000" and "+36000". Empty text, a minus sign, inner spaces, zero and numbers too large
// for 64 bits give none.
std::optional<int64_t> parse_frame_count(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v == 0) return std::nullopt;
  return v;
}

bool is_bitmap_codec(std::string_view name) {
  return name == "xsub" || name == "dvd_subtitle" || name == "dvb_subtitle" || name == "hdmv_pgs_subtitle";
}

// Both arguments must already be lower-case, as the one caller makes them; ".TTF" would not match
// here.
bool is_font_attachment(const std::string& file_name, const std::string& mime) {
  return file_name.ends_with(".ttf") || file_name.ends_with(".otf") || file_name.ends_with(".ttc") ||
         mime.find("font") != std::string::npos || mime.find("truetype") != std::string::npos ||
         mime.find("opentype") != std::string::npos;
}

std::string codec_name(AVCodecID id) { return ffi_opt_string(ff().avcodec_get_name(id)).value_or(""); }

// Everything the read loop needs to know about the open input.
struct OpenInput {
  FormatContextPtr ctx;
  int video = -1;
  int audio = -1;
  bool all_subtitles = true;  // fewer than 7 subtitle tracks: every one is read
  std::vector<int> subtitles;
  int subtitle_current = -1;  // the one stream read with 7 or more subtitle tracks
  // Indexed by stream index and filled once the streams are enabled; the read loop converts packet
  // times with it.
  std::vector<AVRational> time_bases;
  // Seconds at which the medium's own timestamps begin. It is subtracted from packet and chapter
  // times and added back for a seek, so positions elsewhere count from 0.
  double media_start = 0;
  double duration = 0;
  bool network = false;
};

// True when the current input must be given up: on stop, on hibernation, or when the open
// generation has moved on, which also catches a hibernation that began and ended between two
// checks.
bool woken(const PlayerSession& s, uint64_t generation) {
  return s.stopped.load() || s.hibernated.load() || s.open_generation.load() != generation;
}

// Stops reading a stream; an index the input does not have (the medium behind the address changed
// at a reopen) is left alone.
void demux_discard_stream(AVFormatContext* ctx, int index) {
  if (index >= 0 && static_cast<unsigned>(index) < ctx->nb_streams) ctx->streams[index]->discard = AVDISCARD_ALL;
}

// The stream's parameters go into the same queue as its packets and ahead of them, so the consumer
// meets them in order. If copying them fails, the stream is still read.
void demux_select_stream(AVFormatContext* ctx, int index, PacketQueue& q) {
  if (index < 0 || static_cast<unsigned>(index) >= ctx->nb_streams) return;
  ctx->streams[index]->discard = AVDISCARD_DEFAULT;
  if (auto params = ff_copy_stream_params(ctx->streams[index])) {
    q.push(PacketItem{PacketItem::Params{std::move(*params)}}, kNaN);
  }
}

bool wants_subtitle(const OpenInput& in, const PlayerSession& s, int index) {
  if (in.all_subtitles) return std::find(in.subtitles.begin(), in.subtitles.end(), index) != in.subtitles.end();
  return index >= 0 && index == in.subtitle_current;
}

struct AudioFacts {
  std::string codec;
  int32_t sample_rate = 0;
  int64_t channels = 0;
};

// A negative index means no audio and gives empty facts. The upper bound is not checked, so
// callers pass an index they have already matched to a stream.
AudioFacts audio_facts(AVFormatContext* ctx, int index) {
  if (index < 0) return {};
  const AVCodecParameters* p = ctx->streams[index]->codecpar;
  return {codec_name(p->codec_id), p->sample_rate, p->ch_layout.nb_channels};
}

// Builds the StreamInfo of a fresh open, chooses and enables the streams, and makes the initial
// seek. `position` is the start or resume position.
void describe_and_enable(PlayerSession& s, OpenInput& in, bool reopen, double position) {
  AVFormatContext* ctx = in.ctx.get();
  // The exchange lets only the first open of a session collect fonts; a reopen after a wake does
  // not deliver the same attachments again.
  const bool scanned_before = s.attachments_scanned.exchange(true);

  StreamInfo info;
  info.title = ff_dict_get(ctx->metadata, "title").value_or("");
  info.container = ctx->iformat != nullptr ? ffi_opt_string(ctx->iformat->name).value_or("") : "";
  // FFmpeg gives container times in microseconds: 1440000000 becomes 1440 s. Zero stands for an
  // unknown duration from here on.
  const double container_duration = ctx->duration > 0 ? static_cast<double>(ctx->duration) / 1e6 : 0;
  in.media_start = ctx->start_time != AV_NOPTS_VALUE ? static_cast<double>(ctx->start_time) / 1e6 : 0;

  DurationCandidates dur;
  std::vector<FontAttachment> fonts;
  uint64_t ordinals[3] = {0, 0, 0};
  for (unsigned i = 0; i < ctx->nb_streams; ++i) {
    AVStream* st = ctx->streams[i];
    // Every stream starts out discarded, and only the chosen ones are enabled further down, so the
    // demuxer does not return packets nobody wants.
    st->discard = AVDISCARD_ALL;
    const AVCodecParameters* p = st->codecpar;
    std::optional<TrackKind> kind;
    switch (p->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        // Cover art is stored as a video stream with a single picture. It gets no kind, so it
        // never becomes a track or the stream to play.
        if ((st->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0) kind = TrackKind::video;
        break;
      case AVMEDIA_TYPE_AUDIO: kind = TrackKind::audio; break;
      case AVMEDIA_TYPE_SUBTITLE: kind = TrackKind::subtitle; break;
      case AVMEDIA_TYPE_ATTACHMENT:
        if (!scanned_before) {
          std::string name = rt::text::unicode_lower(ff_dict_get(st->metadata, "filename").value_or(""));
          std::string mime = rt::text::unicode_lower(ff_dict_get(st->metadata, "mimetype").value_or(""));
          // The font file itself is the attachment's extradata. It is copied, because the input
          // that owns it can be closed while the font is still in use.
          if (is_font_attachment(name, mime) && p->extradata != nullptr && p->extradata_size > 0) {
            fonts.push_back({name, std::make_shared<const std::vector<uint8_t>>(
                                       p->extradata, p->extradata + p->extradata_size)});
          }
        }
        break;
      default: break;
    }
    if (!kind) continue;

    TrackInfo t;
    t.codec = codec_name(p->codec_id);
    t.language = ff_dict_get(st->metadata, "language");
    if (t.language && (t.language->empty() || *t.language == "und")) t.language.reset();
    t.title = ff_dict_get(st->metadata, "title");
    // Counts from 1 within each kind: streams video, audio, audio, subtitle get 1, 1, 2, 1. The
    // kind's value indexes a three-element array, so the track kinds must stay within 0 to 2.
    t.ordinal = ++ordinals[static_cast<int>(*kind)];
    t.stream_index = static_cast<int32_t>(i);
    t.channels = *kind == TrackKind::audio ? p->ch_layout.nb_channels : 0;
    t.is_default = (st->disposition & AV_DISPOSITION_DEFAULT) != 0;
    t.is_forced = (st->disposition & AV_DISPOSITION_FORCED) != 0;
    t.is_bitmap = is_bitmap_codec(t.codec);
    t.kind = *kind;
    info.tracks.push_back(t);

    std::optional<double> stream_dur;
    // The stream's length is in its own time base, so it is used only when both terms are
    // positive: 129600000 at 1/90000 is 1440 s.
    if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0) {
      stream_dur = positive(static_cast<double>(st->duration) * av_q2d(st->time_base));
    }
    std::optional<double> tag_dur;
    if (auto tag = ff_dict_get_tag(st->metadata, "DURATION")) tag_dur = parse_tag_duration(*tag);
    if (*kind == TrackKind::video) {
      keep_max(dur.video_stream, stream_dur);
      keep_max(dur.video_tag, tag_dur);
      std::optional<int64_t> count;
      if (st->nb_frames > 0) {
        count = st->nb_frames;
      } else if (auto tag = ff_dict_get_tag(st->metadata, "NUMBER_OF_FRAMES")) {
        count = parse_frame_count(*tag);
      }
      double rate = facts_frame_rate(st);
      // 36000 frames at 25 per second give 1440 s. Rates of 1 or less and of 240 or more are not
      // believed, as they would give a wildly wrong length.
      if (count && rate > 1 && rate < 240) keep_max(dur.video_frames, positive(static_cast<double>(*count) / rate));
    } else if (*kind == TrackKind::audio) {
      keep_max(dur.audio_stream, stream_dur);
      keep_max(dur.audio_tag, tag_dur);
    } else {
      keep_max(dur.sub_tag, tag_dur);
    }
  }

  in.duration = decide_duration(container_duration, dur);
  if (container_duration > 0 && std::abs(in.duration - container_duration) > 1) {
    rt::log::info(kDemuxThreadLog, "vplayer: clamping inflated container dur {:.1f}s -> A/V dur {:.1f}s (sub_tag={})",
                  container_duration, in.duration, dur.sub_tag.has_value());
  }

  for (unsigned k = 0; k < ctx->nb_chapters; ++k) {
    const AVChapter* c = ctx->chapters[k];
    // A chapter without a usable time base cannot be placed and is skipped. Untitled chapters are
    // numbered by their place in the file, so a skipped one leaves a gap in the numbers.
    if (c->time_base.num <= 0 || c->time_base.den <= 0) continue;
    double tb = av_q2d(c->time_base);
    double start = std::max(0.0, static_cast<double>(c->start) * tb - in.media_start);
    // Drops chapters that begin in the last half second or later: with a duration of 1440, one at
    // 1439.6 goes. This also keeps the end, cut to the duration below, from falling before the
    // start.
    if (in.duration > 0 && start >= in.duration - 0.5) continue;
    std::string title(rt::text::trim(ff_dict_get(c->metadata, "title").value_or("")));
    if (title.empty()) title = fmt::format("Chapter {}", k + 1);
    double end = std::max(start, static_cast<double>(c->end) * tb - in.media_start);
    if (in.duration > 0) end = std::min(end, in.duration);
    info.chapters.push_back({std::move(title), start, end});
  }
  std::stable_sort(info.chapters.begin(), info.chapters.end(),
                   [](const ChapterInfo& a, const ChapterInfo& b) { return a.start < b.start; });

  auto has_track = [&](int index, TrackKind kind) {
    const TrackInfo* t = stream_by_index(info.tracks, index);
    return t != nullptr && t->kind == kind;
  };
  // FFmpeg's choice may be a cover picture, which is not among the tracks. The first real video
  // track is taken in that case, and -1 stays when there is none.
  int best_video = ff().av_find_best_stream(ctx, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  in.video = -1;
  if (best_video >= 0 && has_track(best_video, TrackKind::video)) {
    in.video = best_video;
  } else {
    for (const auto& t : info.tracks) {
      if (t.kind == TrackKind::video) {
        in.video = t.stream_index;
        break;
      }
    }
  }

  const StreamChoice choice = demux_best_stream(info.tracks, s.shared->audio_languages.get(),
                                                s.shared->subtitle_languages.get());

  if (in.video >= 0) {
    const AVStream* st = ctx->streams[in.video];
    info.width = st->codecpar->width;
    info.height = st->codecpar->height;
    info.video_codec = codec_name(st->codecpar->codec_id);
    info.frame_rate = facts_frame_rate(st);
    info.pixel_format =
        ffi_opt_string(ff().av_get_pix_fmt_name(static_cast<AVPixelFormat>(st->codecpar->format))).value_or("");
  }

  // Commands that came in while the input was opening are settled here rather than in the read
  // loop. Of several seeks the last one wins and replaces the start or resume position.
  bool seek_asked = false;
  for (const auto& cmd : s.take_commands()) {
    if (cmd.kind == DemuxCommand::seek) {
      position = std::max(cmd.position, 0.0);
      seek_asked = true;
    } else if (cmd.kind == DemuxCommand::select_audio) {
      s.audio_track.store(cmd.track);
    } else if (cmd.kind == DemuxCommand::select_subtitle) {
      s.subtitle_track.store(cmd.track);
    }
  }
  // Must be cleared before the seek at the end of this function: the input is no longer marked as
  // opening, so a flag still set would make the interrupt callback break off that seek's reads.
  s.seek_pending.store(false);

  size_t subtitle_tracks = 0;
  for (const auto& t : info.tracks) subtitle_tracks += t.kind == TrackKind::subtitle ? 1 : 0;
  if (!reopen) {
    AudioFacts a = audio_facts(ctx, choice.audio.value_or(-1));
    rt::log::info(kDemuxThreadLog, "vplayer open: {}x{} {} {:.0f}fps a={} subs={} fonts={} dur={:.1f}s", info.width,
                  info.height, info.video_codec, info.frame_rate, a.codec, subtitle_tracks, fonts.size(),
                  in.duration);
    s.subtitle_track.store(choice.subtitle.value_or(-1));
    // Only the value -2, meaning nothing has been chosen yet, is replaced by the automatic choice.
    // A track already asked for, or -1 for audio off, stays.
    int32_t expected = -2;
    s.audio_track.compare_exchange_strong(expected, choice.audio.value_or(-1));
  }

  in.audio = choice.audio.value_or(-1);
  // -1 turns audio off, and an index that names an audio track overrides the automatic choice. An
  // index of another kind, or one this input lacks, leaves the automatic choice in place.
  const int32_t wanted_audio = s.audio_track.load();
  if (wanted_audio == -1) {
    in.audio = -1;
  } else if (wanted_audio >= 0 && wanted_audio != in.audio && has_track(wanted_audio, TrackKind::audio)) {
    in.audio = wanted_audio;
  }
  AudioFacts a = audio_facts(ctx, in.audio);
  info.audio_codec = a.codec;
  info.audio_sample_rate = a.sample_rate;
  info.audio_channels = a.channels;

  if (!fonts.empty()) {
    s.fonts_delivered.store(true);
    subs_add_attached_fonts(*s.subtitle_store, std::move(fonts));
  }

  s.start_time.store(in.media_start);
  s.has_video.store(in.video >= 0);
  s.has_audio.store(in.audio >= 0);
  in.subtitles = subtitle_stream_indexes(info.tracks);
  // With few subtitle tracks all are read, so changing between them needs no change to what is
  // read. From 7 on, just the selected one is read.
  in.all_subtitles = in.subtitles.size() < 7;

  info.duration = in.duration;
  info.media_start = in.media_start;
  info.video_stream = in.video;
  info.audio_stream = choice.audio.value_or(-1);
  info.subtitle_stream = choice.subtitle.value_or(-1);
  {
    // The new description was built outside the lock and is only swapped in under it. The output
    // format is carried over from the old one, since this function does not determine it.
    std::unique_lock lock(s.stream_info_mu);
    info.output_channels = s.stream_info.output_channels;
    info.output_sample_rate = s.stream_info.output_sample_rate;
    // The subtitle files loaded beside the medium outlive its reopening.
    if (reopen) {
      for (auto& t : external_subtitle_streams(s.stream_info.tracks)) info.tracks.push_back(std::move(t));
    }
    s.stream_info = std::move(info);
  }

  demux_select_stream(ctx, in.video, s.video_packets);
  demux_select_stream(ctx, in.audio, s.audio_packets);
  if (in.all_subtitles) {
    for (int idx : in.subtitles) demux_select_stream(ctx, idx, s.subtitle_packets);
  } else {
    // A file's track kept through a wake (10000 and up) is none of this medium's streams.
    const int32_t kept = s.subtitle_track.load();
    // With 7 or more tracks, an index outside this input selects nothing: 10000 in a medium of 12
    // streams gives -1, and the subtitle streams stay discarded.
    in.subtitle_current = kept >= 0 && static_cast<unsigned>(kept) < ctx->nb_streams ? kept : -1;
    demux_select_stream(ctx, in.subtitle_current, s.subtitle_packets);
  }

  in.time_bases.clear();
  for (unsigned i = 0; i < ctx->nb_streams; ++i) in.time_bases.push_back(ctx->streams[i]->time_base);

  // A reopen returns to any position above 0, and an explicit request is always followed. A plain
  // start position counts only above half a second and before the last second: with a duration of
  // 1440, starting at 1439.5 plays from the beginning.
  const bool seek = (reopen && position > 0) || seek_asked ||
                    (position > 0.5 && (in.duration <= 0 || position < in.duration - 1));
  if (seek) {
    demux_seek(s, ctx, position, in.media_start);
  } else {
    s.seek_target.store(kNaN);
  }
}

enum class LoopEnd { reopen, end_thread };

// Tells the video and audio consumers that nothing more follows for this serial. The subtitle
// queue gets no such marker.
void push_end(PlayerSession& s) {
  const uint64_t serial = s.serial.load();
  s.video_packets.push(PacketItem{PacketItem::End{serial}}, kNaN);
  s.audio_packets.push(PacketItem{PacketItem::End{serial}}, kNaN);
}

void set_duration(PlayerSession& s, double d) {
  std::unique_lock lock(s.stream_info_mu);
  s.stream_info.duration = d;
}

// Switches the audio stream (the read loop then refreshes from the clock); false, changing
// nothing, for an index that names no audio stream.
bool switch_audio(PlayerSession& s, OpenInput& in, int32_t track) {
  AVFormatContext* ctx = in.ctx.get();
  if (track < 0) track = -1;  // every negative index turns audio off
  if (track >= 0 && static_cast<unsigned>(track) >= ctx->nb_streams) return false;
  if (track >= 0 && ctx->streams[track]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) return false;
  // The old stream is discarded before the new one is enabled. Past the checks above nothing can
  // refuse the switch, so a false return means that the old track is untouched.
  demux_discard_stream(ctx, in.audio);
  in.audio = track;
  AudioFacts a;
  if (track >= 0) {
    demux_select_stream(ctx, track, s.audio_packets);
    a = audio_facts(ctx, track);
  }
  {
    std::unique_lock lock(s.stream_info_mu);
    s.stream_info.audio_stream = track;
    s.stream_info.audio_codec = a.codec;
    s.stream_info.audio_sample_rate = a.sample_rate;
    s.stream_info.audio_channels = a.channels;
  }
  s.has_audio.store(track >= 0);
  return true;
}

// Each turn handles commands first, then waits if reading is finished or enough is queued, and
// reads at most one packet. Every wait leads back to the top, so a wake or command is noticed
// before the next read.
LoopEnd read_loop(PlayerSession& s, OpenInput& in, uint64_t generation) {
  PacketPtr pkt(ff().av_packet_alloc());
  if (!pkt) {
    // Out of memory: nothing can be read, and the decoders still report their end.
    push_end(s);
    return LoopEnd::end_thread;
  }
  bool at_end = false;
  double furthest = 0;
  int errors = 0;
  int recoveries = 0;
  // A read that the interrupt callback cut short (AVERROR_EXIT) leaves the input's end and error
  // flags set, and the demuxer inside a packet: only a seek reads on from there.
  bool cut = false;
  for (;;) {
    if (woken(s, generation)) return LoopEnd::reopen;

    auto cmds = s.take_commands();
    // At most one seek is made per batch of commands, and the last position asked for wins.
    std::optional<double> seek_to;
    for (const auto& cmd : cmds) {
      if (cmd.kind == DemuxCommand::seek) {
        seek_to = cmd.position;
      } else if (cmd.kind == DemuxCommand::select_audio) {
        s.audio_track.store(cmd.track);
        if (cmd.track == in.audio) continue;
        if (cmd.track >= 0 && static_cast<unsigned>(cmd.track) >= in.ctx->nb_streams) continue;
        if (!switch_audio(s, in, cmd.track)) {
          // Not an audio stream: the one playing stays, and so does the position.
          s.audio_track.store(in.audio);
          continue;
        }
        // The new track's packets for the stretch already buffered were discarded while reading,
        // so it has to be read again from the clock's position. A seek in the same batch takes
        // precedence, whichever of the two came first.
        if (!seek_to) seek_to = s.clock.now();
      } else if (cmd.kind == DemuxCommand::select_subtitle && !in.all_subtitles &&
                 cmd.track != in.subtitle_current) {
        // Here the switch makes no seek: the new track's packets start from wherever reading has
        // got to.
        demux_discard_stream(in.ctx.get(), in.subtitle_current);
        in.subtitle_current = -1;
        if (cmd.track >= 0 && static_cast<unsigned>(cmd.track) < in.ctx->nb_streams) {
          in.subtitle_current = cmd.track;
          demux_select_stream(in.ctx.get(), cmd.track, s.subtitle_packets);
        }
      }
    }
    // A cut read whose request seeks nothing (the track already playing, a stream that is not
    // audio) goes on from where playback stands. The flags are ours, not the input's: left set, a
    // seek short enough to be read through fails on the end flag, and every read after on the
    // error, forever.
    if (cut && !seek_to) seek_to = s.clock.now();
    if (cut && in.ctx->pb != nullptr) {
      in.ctx->pb->eof_reached = 0;
      in.ctx->pb->error = 0;
    }
    cut = false;
    if (seek_to) {
      s.video_ended.store(false);
      s.audio_ended.store(false);
      s.demux_ended.store(false);
      demux_seek(s, in.ctx.get(), *seek_to, in.media_start, /*ends_pending_seek=*/true);
      at_end = false;
      furthest = 0;
      errors = 0;
    } else if (!cmds.empty()) {
      // Commands that led to no seek must also clear the flag, or the interrupt callback would go
      // on breaking off every read.
      s.seek_pending.store(false);
    }

    session_check_buffering_done(s);

    if (at_end) {
      std::unique_lock lock(s.state_lock);
      // Both conditions are checked again under the lock, so a command queued just before is not
      // slept through. A wait that ends for no reason does no harm, as the loop comes round to
      // this point again.
      if (!woken(s, generation) && !s.commands_pending()) s.state_changed.wait(lock);
      continue;
    }

    // Subtitle packets are left out of the byte limit.
    const uint64_t bytes = s.video_packets.stats().queued_bytes + s.audio_packets.stats().queued_bytes;
    const double ahead = session_buffered_ahead(s);
    const bool whole = s.shared->whole_episode_buffering.load(std::memory_order_relaxed);
    const uint64_t byte_limit = whole ? kWholeEpisodeBytes : kByteLimit;
    const double time_limit = whole ? kWholeEpisodeTime : kTimeLimit;

    // After a seek, reading goes on even when paused until a frame of the current serial is
    // queued; otherwise the loop could go to sleep before the new position has a picture to show.
    const bool frame_ready = !s.has_video.load() || s.video_ended.load() ||
                             (s.last_video_serial.load() == s.serial.load() && s.frames.len() > 0);
    // While paused, 10 s ahead is enough, against 60 s during playback; the 48 MiB limit is the
    // same. With whole-episode buffering a pause lowers neither limit, so the rest of the episode
    // keeps loading.
    const bool paused_full = whole ? (ahead >= kWholeEpisodeTime || bytes >= kWholeEpisodeBytes)
                                   : (ahead >= kPausedAhead || bytes >= kByteLimit);
    if (s.paused.load() && frame_ready && paused_full && !s.buffering.load()) {
      // Under the lock only pause, buffering, wake and commands are checked again. The frame
      // count and the buffered levels stay as measured above: the frame queue's lock inside this
      // one would reverse the tick's order (a frame step wakes us holding that lock), and what
      // lowers them meanwhile (a decoder taking a packet, a step taking the frame) needs no read,
      // since enough is queued.
      std::unique_lock lock(s.state_lock);
      if (s.paused.load() && !s.buffering.load() && !woken(s, generation) && !s.commands_pending()) {
        s.state_changed.wait(lock);
      }
      continue;
    }
    if (bytes >= byte_limit || ahead >= time_limit) {
      // Waits for room in the video queue, but for 200 ms at most, because the limit may instead
      // be eased by the audio queue, which this wait does not watch.
      s.video_packets.wait_for_change(std::chrono::milliseconds(200),
                                      [&] { return woken(s, generation) || s.commands_pending(); });
      continue;
    }

    int rc = ff().av_read_frame(in.ctx.get(), pkt.get());
    if (rc >= 0) {
      errors = 0;
      const int si = pkt->stream_index;
      AVRational tb = si >= 0 && static_cast<size_t>(si) < in.time_bases.size() ? in.time_bases[si]
                                                                                 : AVRational{1, 1000};
      // The decode time stands in when a packet has no presentation time. With neither, the time
      // is NaN and the packet is still queued, but it does not count towards how far reading has
      // got.
      int64_t ts = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
      double t = ts == AV_NOPTS_VALUE ? kNaN : static_cast<double>(ts) * av_q2d(tb) - in.media_start;
      PacketQueue* q = nullptr;
      if (si == in.video || si == in.audio) {
        if (std::isfinite(t) && t >= 0) {
          // Limits a packet's length to 2 s, so that a broken duration field cannot push the end
          // of the medium far out.
          double d = std::clamp(static_cast<double>(pkt->duration) * av_q2d(tb), 0.0, 2.0);
          double end = t + d;
          furthest = std::max(furthest, end);
          // Lengthens a known duration the packets have outrun by more than a second: with 1440
          // known, a packet ending at 1441.5 makes it 1441.5. An unknown duration stays 0.
          if (in.duration > 0 && end > in.duration + 1) {
            in.duration = end;
            set_duration(s, end);
          }
        }
        q = si == in.video ? &s.video_packets : &s.audio_packets;
      } else if (wants_subtitle(in, s, si)) {
        q = &s.subtitle_packets;
      }
      if (q == nullptr) {
        ff().av_packet_unref(pkt.get());
        continue;
      }
      // The queue takes ownership of a packet of its own; moving the reference into it leaves
      // `pkt` blank for the next read without copying the data.
      PacketPtr owned(ff().av_packet_alloc());
      if (!owned) {
        ff().av_packet_unref(pkt.get());  // out of memory: this packet is dropped
        continue;
      }
      ff().av_packet_move_ref(owned.get(), pkt.get());
      q->push(PacketItem{PacketItem::Packet{std::move(owned), s.serial.load()}}, t);
      continue;
    }

    if (woken(s, generation)) return LoopEnd::reopen;
    // An interrupted read is no error and is not counted as one. If no command is waiting, the
    // flag is cleared so that the next read can run; otherwise it stays until the next turn takes
    // the commands.
    if (rc == AVERROR_EXIT || s.seek_pending.load()) {
      cut = cut || rc == AVERROR_EXIT;
      if (!s.commands_pending()) s.seek_pending.store(false);
      continue;
    }
    // The input's own end flag is consulted too, since a demuxer may report the end of its data as
    // some other error.
    const bool eof = rc == AVERROR_EOF || (in.ctx->pb != nullptr && in.ctx->pb->eof_reached != 0);
    // Takes an end far short of the known duration for a lost connection: stopping at 300 s of
    // 1440 reopens, stopping at 1435 does not. Three recoveries are allowed per run of this loop,
    // and the count is not reset by successful reads.
    if (in.network && (errors > 12 || eof) && furthest > 1 && in.duration > furthest + 10 && recoveries < 3) {
      ++recoveries;
      rt::log::warn(kDemuxThreadLog, "vplayer: premature stream drop at {:.1f}s / {:.1f}s (recovery #{})", furthest,
                    in.duration, recoveries);
      // Lets playback use up what is buffered, down to 1.5 s, before reopening, because the seek
      // that follows empties the queues.
      while (!woken(s, generation) && !s.commands_pending() && session_buffered_ahead(s) > 1.5) {
        std::this_thread::sleep_for(std::chrono::milliseconds(80));
      }
      if (woken(s, generation)) return LoopEnd::reopen;
      in.ctx.reset();
      OpenError err;
      auto reopened = demux_open_input(s, &err);
      // A hibernation or stop cut the reopen short: the wake opens the stream again.
      if (!reopened && woken(s, generation)) return LoopEnd::reopen;
      if (!reopened) {
        rt::log::warn(kDemuxThreadLog, "vplayer: stream recovery reopen failed: {}", err.message);
        session_log(s, "read error: " + err.message);
        // The decoders still drain what they hold and report their end, so the player ends
        // instead of waiting for packets that will never come.
        push_end(s);
        return LoopEnd::end_thread;
      }
      in.ctx = std::move(*reopened);
      // The streams are only marked again, with no new parameters queued. This relies on the
      // reopened medium having its streams in the same order as before.
      for (unsigned i = 0; i < in.ctx->nb_streams; ++i) {
        int idx = static_cast<int>(i);
        bool keep = idx == in.video || idx == in.audio || wants_subtitle(in, s, idx);
        in.ctx->streams[i]->discard = keep ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
      }
      // Reading resumes at the clock, not at the furthest packet, since the seek throws away
      // everything still queued.
      demux_seek(s, in.ctx.get(), std::max(0.0, s.clock.now()), in.media_start);
      errors = 0;
      continue;
    }
    if (eof || errors > 40) {
      // An end more than 5 s early is accepted as the true length: 1440 known and 1400 read gives
      // 1400. Up to 10 s read is too little to judge by, and a read error does not shorten
      // anything.
      if (eof && furthest > 10 && furthest < in.duration - 5) {
        rt::log::info(kDemuxThreadLog, "vplayer: clamping duration at EOF {:.1f}s -> {:.1f}s", in.duration, furthest);
        in.duration = furthest;
        set_duration(s, furthest);
        session_notify(s);
      }
      if (!eof) session_log(s, "read error: " + ffmpeg_error_text(rc));
      push_end(s);
      // The loop does not leave at the end of the medium. It sleeps until a command or a wake
      // arrives, so that a later seek can read on from the same input.
      s.demux_ended.store(true);
      if (in.video < 0) s.video_ended.store(true);
      at_end = true;
      continue;
    }
    // Other errors are retried every 50 ms. Any packet read resets the count, so it takes about
    // two seconds of unbroken failure to pass 40 and give up.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ++errors;
  }
}

}  // namespace

// Reads "h:m:s", "m:s" or plain seconds, from the left: "01:23:45.5" goes 1, then 83, then 5025.5.
// Signs, exponents, empty parts and a dot without digits on both sides give none, and so does a
// total of zero.
std::optional<double> parse_tag_duration(std::string_view text) {
  text = rt::text::trim(text);
  const std::vector<std::string_view> parts = rt::text::split(text, ':');
  if (parts.size() > 3) return std::nullopt;
  double total = 0;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view p = parts[i];
    // Whole hours and minutes; only the seconds, the last part, may have a fraction.
    const bool last = i + 1 == parts.size();
    const size_t dot = last ? p.find('.') : std::string_view::npos;
    if (!all_digits(p.substr(0, dot)) || (dot != std::string_view::npos && !all_digits(p.substr(dot + 1))))
      return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v);
    if (ec != std::errc() || end != p.data() + p.size() || !std::isfinite(v) || v < 0) return std::nullopt;
    total = total * 60 + v;
  }
  return positive(total);
}

// Corrects a container length that runs past the picture and sound. With a container of 1500,
// video of 1420 and audio of 1421 the result is 1421, while a container of 1424 is within the 5 s
// allowance and stays.
double decide_duration(double container, const DurationCandidates& c) {
  std::optional<double> video = c.video_stream ? c.video_stream : c.video_tag ? c.video_tag : c.video_frames;
  std::optional<double> audio = c.audio_stream ? c.audio_stream : c.audio_tag;
  std::optional<double> av;
  if (video && audio) {
    av = std::max(*video, *audio);
  } else {
    av = video ? video : audio;
  }
  if (container <= 0) return av.value_or(0);
  if (!av || *av <= 1 || container <= *av + 5) return container;
  // Whenever both lengths are known this already holds at this point, because the container
  // exceeds the longer by more than 5 s. The tests below therefore decide when only one of the two
  // is known.
  bool both_short = video && audio && *video < container - 5 && *audio < container - 5;
  // Two independent video figures back each other up if they differ by at most 5 percent plus 2 s:
  // 1420 and 1400 differ by 20, and 73 is allowed.
  bool tags_agree = c.video_tag && c.video_frames &&
                    std::abs(*c.video_tag - *c.video_frames) <= 0.05 * std::max(*c.video_tag, *c.video_frames) + 2;
  bool subs_longer = c.sub_tag && *c.sub_tag > *av + 5;
  bool streams_back = (video && !audio && c.video_stream) || (audio && !video && c.audio_stream) ||
                      (video && audio && c.video_stream && c.audio_stream);
  return both_short || tags_agree || subs_longer || streams_back ? *av : container;
}

void demux_seek(PlayerSession& s, AVFormatContext* ctx, double target, double media_start,
                bool ends_pending_seek) {
  const uint64_t serial = s.serial.fetch_add(1) + 1;
  // A seek asked for by the user ends here: after the serial is raised, since until then the tick
  // holds the picture (a queued frame of the old position would otherwise count as due against
  // the moved clock), and before the file is sought, which the pending flag would interrupt.
  if (ends_pending_seek) s.seek_pending.store(false);
  // The target is in microseconds on the medium's own time line: a start of 1.4 and a target of 60
  // give 61400000. Huge values are pinned to the largest integer, because converting them directly
  // is undefined.
  double t = std::max(0.0, media_start + target) * 1e6;
  int64_t ts = std::isnan(t) ? 0
               : t >= 9.2e18 ? INT64_MAX
                             : static_cast<int64_t>(t);
  // The first try may land only at or before the target, so that decoding can run up to it; the
  // second accepts a later point too. If both fail, the queues are still emptied and flushed.
  int rc = ff().avformat_seek_file(ctx, -1, INT64_MIN, ts, ts, 0);
  if (rc < 0) rc = ff().avformat_seek_file(ctx, -1, INT64_MIN, ts, INT64_MAX, 0);
  if (rc < 0) rt::log::warn(kDemuxThreadLog, "seek to {:.2f} failed: {}", target, ffmpeg_error_text(rc));
  s.video_packets.clear();
  s.audio_packets.clear();
  s.subtitle_packets.clear();
  s.frames.clear();
  s.audio_ring.clear();
  s.video_ended.store(false);
  s.audio_ended.store(false);
  s.demux_ended.store(false);
  s.resume_threshold.store(0.08);
  s.seek_target.store(target);
  // The flush follows the clearing and comes before any packet read at the new position, since the
  // caller reads again only after this returns.
  for (PacketQueue* q : {&s.video_packets, &s.audio_packets, &s.subtitle_packets}) {
    q->push(PacketItem{PacketItem::Flush{serial, target}}, kNaN);
  }
}

rt::Status vp_demux_thread(PlayerSession& s, double start_position) {
  uint64_t generation = 0;
  bool reopen = false;
  double position = start_position;
  for (;;) {
    if (s.stopped.load()) return {};
    // Also entered after the read loop returns for a wake. The position then comes from the stored
    // resume position, replacing the earlier one; an unset or negative value means the beginning.
    if (s.hibernated.load() || s.open_generation.load() != generation) {
      auto [alive, g] = session_wait_while_hibernated(s);
      if (!alive) return {};
      generation = g;
      double resume = s.resume_position.load();
      position = std::isfinite(resume) ? std::max(resume, 0.0) : 0.0;
      reopen = true;
      continue;
    }
    if (reopen) s.seek_pending.store(false);

    OpenError err;
    auto opened = demux_open_input(s, &err);
    if (!opened) {
      if (woken(s, generation)) continue;
      auto cmds = s.take_commands();
      for (const auto& cmd : cmds) {
        if (cmd.kind == DemuxCommand::seek) position = std::max(cmd.position, 0.0);
        if (cmd.kind == DemuxCommand::select_audio) s.audio_track.store(cmd.track);
        if (cmd.kind == DemuxCommand::select_subtitle) s.subtitle_track.store(cmd.track);
      }
      // An open that failed while commands were waiting, or that was interrupted, is tried again
      // with the requests already noted. Any other failure ends the thread with an error.
      if (!cmds.empty() || err.code == AVERROR_EXIT) {
        s.seek_pending.store(false);
        continue;
      }
      return rt::fail(err.message);
    }

    OpenInput in;
    in.ctx = std::move(*opened);
    in.network = is_network_url(s.url);
    describe_and_enable(s, in, reopen, position);
    s.opened.store(true);
    session_notify(s);
    LoopEnd end = read_loop(s, in, generation);
    in.ctx.reset();
    if (end == LoopEnd::end_thread || s.stopped.load()) return {};
  }
}

// Holding the shared pointer keeps the session alive for as long as the thread uses it. A failure
// is reported only if the session was not stopped, and the thread counts itself out last.
void vp_demux_thread_main(std::shared_ptr<PlayerSession> session, double start_position) {
  PlayerSession& s = *session;
  s.running_threads.fetch_add(1);
  auto result = vp_demux_thread(s, start_position);
  if (!result && !s.stopped.load()) {
    session_log(s, result.error().message);
    s.demux_failed.store(true);
    session_notify(s);
  }
  s.demux_ended.store(true);
  s.running_threads.fetch_sub(1);
}

}  // namespace velmora_anime::vplayer

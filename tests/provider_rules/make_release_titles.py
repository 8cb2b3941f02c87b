#!/usr/bin/python3
"""Writes release_titles.tsv: realistic release titles with what each one is by construction.

Each row is built from a title shape whose resolution, audio label and batch nature we know, a show
spelling (the wanted show or another one) and an episode (the wanted one or a neighbour), so the
expected keep/drop answer follows from how the row was made, not from the rules under test.
Columns: show, wanted episode, title, size, file index ("-" for none), resolution label ("-" for
none), audio label, batch (0/1), strict keep (0/1).
"""
import itertools

# (shape, resolution, audio label, batch). {t} show title, {e} episode text, {s} season tag.
SINGLE = [
    ("[SubsPlease] {t}{s} - {e} (1080p) [A1B2C3D4].mkv", "1080p", "Japanese (Sub)"),
    ("[SubsPlease] {t}{s} - {e} (720p) [0F1E2D3C].mkv", "720p", "Japanese (Sub)"),
    ("[SubsPlease] {t}{s} - {e} (480p) [9A8B7C6D].mkv", "480p", "Japanese (Sub)"),
    ("[Erai-raws] {t}{s} - {e} [1080p][Multiple Subtitle][ENG][POR-BR][SPA-LA]", "1080p", "Japanese (Sub)"),
    ("[Erai-raws] {t}{s} - {e} [720p][HEVC][Multiple Subtitle]", "720p", "Japanese (Sub)"),
    ("[ASW] {t}{s} - {e} [1080p HEVC x265 10Bit][AAC]", "1080p", "Japanese (Sub)"),
    ("[Judas] {t}{s} - {e} [1080p][HEVC x265 10bit][Multi-Subs]", "1080p", "Japanese (Sub)"),
    ("[Anime Time] {t}{s} - {e} [1080p][HEVC 10bit x265][AAC][Multi Sub]", "1080p", "Japanese (Sub)"),
    ("[DKB] {t}{s} - {e} [1080p][HEVC x265 10bit][Dual-Audio][Multi-Subs]", "1080p", "Dual Audio"),
    ("[Yameii] {t}{s} - {e} [English Dub] [CR WEB-DL 720p] [D4C3B2A1]", "720p", "English (Dub)"),
    ("[Ohys-Raws] {t}{s} - {e} (AT-X 1280x720 x264 AAC).mp4", "720p", "Japanese (Raw)"),
    ("[Leopard-Raws] {t}{s} - {e} RAW (TX 1920x1080 x264 AAC).mp4", "1080p", "Japanese (Raw)"),
    ("{t}{s} - {e} VOSTFR 1080p WEB x264", "1080p", "French (Dub)"),
    ("[Tsundere-Raws] {t}{s} - {e} VOSTFR (CR) [WEB 1080p x264 AAC].mkv", "1080p", "French (Dub)"),
    ("[Group] {t}{s} - {e} [Hardsub Eng] [1080p]", "1080p", "Japanese (Sub)"),
    ("[NanDesuKa (CR 1920x1080 AVC AAC)] {t}{s} - {e}", "1080p", "Japanese (Sub)"),
    ("[Sokudo] {t}{s} - {e} [4K][AV1][Dual Audio]", "2160p", "Dual Audio"),
    ("[Breeze] {t}{s} - {e} [1440p AV1 FLAC][Multi-Sub]", "1440p", "Japanese (Sub)"),
    ("[Anilibria] {t}{s} - {e} [WEBRip 1080p]", "1080p", "Russian (Dub)"),
    ("[Group] {t}{s} - {e} [FHD][ITA]", "1080p", "Italian (Dub)"),
    ("{t}{s} - {e} [1080p] [Castellano]", "1080p", "Spanish (Dub)"),
    ("[Group] {t}{s} - {e} (1080p) [GerDub]", "1080p", "German (Dub)"),
    ("[Group] {t}{s} - {e} [720p] [PT-BR]", "720p", "Portuguese (Dub)"),
    ("[Group] {t}{s} - {e} [Hindi Dub] 480p", "480p", "Hindi (Dub)"),
    ("[Group] {t}{s} - {e} [540p] [vietsub]", "540p", "Non-English (Sub)"),
    ("[Group] {t}{s} - {e} [SD]", None, "Japanese (Sub)"),
]
SINGLE_V2 = [
    ("[SubsPlease] {t}{s} - {e}v2 (1080p) [11223344].mkv", "1080p", "Japanese (Sub)"),
    ("[Group] {t}{s} - {e} [v2][1080p]", "1080p", "Japanese (Sub)"),
]
SXXEYY = [
    ("{t} S01E{e} 1080p WEB H264-VARYG", "1080p", "Japanese (Sub)"),
    ("{t}.S01E{e}.1080p.CR.WEB-DL.AAC2.0.H.264-VARYG", "1080p", "Japanese (Sub)"),
    ("[Judas] {t} - S01E{e} [1080p][HEVC x265 10bit][Multi-Subs]", "1080p", "Japanese (Sub)"),
    ("{t} S01E{e} 2160p WEB-DL DDP5.1 H.265 DUAL-Group", "2160p", "Japanese (Sub)"),
    ("[DKB] {t} - S01E{e} [1080p][HEVC x265 10bit][Dual-Audio]", "1080p", "Dual Audio"),
]
BATCH = [
    ("[EMBER] {t} (2022) (Season 1) [1080p] [Dual Audio HEVC WEBRip]", "1080p", "Dual Audio"),
    ("[Judas] {t} (Season 1) [1080p][HEVC x265 10bit][Multi-Subs] (Batch)", "1080p", "Japanese (Sub)"),
    ("{t} S01 1080p BluRay x265 10bit Dual Audio-Group", "1080p", "Dual Audio"),
    ("[SubsPlease] {t} (01-12) (1080p) [Batch]", "1080p", "Japanese (Sub)"),
    ("[Anime Time] {t} (Complete Series) [BD 1080p][HEVC 10bit x265][AAC][Eng Sub]", "1080p", "Japanese (Sub)"),
    ("[Group] {t} Vol.1-4 [BDRip 1920x1080 x264 FLAC]", "1080p", "Japanese (Sub)"),
    ("【Group】{t} 全集 1080p", "1080p", "Japanese (Sub)"),
]


def row(show, wanted, title, keep, res, label, batch, size="1.4 GiB", file_idx="-"):
    return "\t".join([show, str(wanted), title, size, file_idx, res or "-", label, str(int(batch)),
                      str(int(keep))])


def main():
    rows = []
    # Show "harbor": Sky Harbor Chronicles, 12 episodes, finished 2022; episode 5 wanted.
    for shape, res, label in SINGLE + SINGLE_V2:
        for spelling, ok_show in [("Sky Harbor Chronicles", True), ("Sora no Minato Monogatari", True),
                                  ("Moonlit Garden Tales", False)]:
            for ep, ok_ep in [("05", True), ("06", False), ("15", False)]:
                title = shape.format(t=spelling, s="", e=ep)
                rows.append(row("harbor", 5, title, ok_show and ok_ep, res, label, False))
    for shape, res, label in SXXEYY:
        for ep, ok_ep in [("05", True), ("07", False)]:
            rows.append(row("harbor", 5, shape.format(t="Sky Harbor Chronicles", e=ep), ok_ep, res, label, False))
        # A later season of the same show is not the first season.
        rows.append(row("harbor", 5, shape.replace("S01E", "S02E").format(t="Sky Harbor Chronicles", e="05"),
                        False, res, label, False))
    for shape, res, label in BATCH:
        for spelling, ok in [("Sky Harbor Chronicles", True), ("Moonlit Garden Tales", False)]:
            rows.append(row("harbor", 5, shape.format(t=spelling), ok, res, label, True, size="14.2 GiB"))
    # Extras and fan material of the wanted show never pass for an episode.
    for title in ["[Group] Sky Harbor Chronicles - NCOP [1080p]", "[Group] Sky Harbor Chronicles - NCED 01 [1080p]",
                  "[Group] Sky Harbor Chronicles - PV [1080p]", "[Group] Sky Harbor Chronicles Special - 05 [1080p]",
                  "[Group] Sky Harbor Chronicles - Preview 05 [1080p]"]:
        rows.append(row("harbor", 5, title, False, "1080p", "Japanese (Sub)", False))
    # Subtitle-only packs are dropped; file rows of a batch are kept when the file is the episode.
    rows.append(row("harbor", 5, "[Group] Sky Harbor Chronicles [Subs] Batch", False, None, "Japanese (Sub)", True,
                    size="20 MiB"))
    for ep, ok in [("05", True), ("06", False)]:
        rows.append(row("harbor", 5,
                        f"[Judas] Sky Harbor Chronicles (Season 1) [1080p] — Sky Harbor Chronicles - S01E{ep}.mkv",
                        ok, "1080p", "Japanese (Sub)", True, file_idx=str(int(ep) - 1)))

    # Show "harbor2": its second season, airing in 2024; episode 3 wanted.
    for shape, res, label in SINGLE:
        for season_tag, ok_season in [(" S2", True), (" 2nd Season", True), (" Season 2", True), (" S1", False),
                                      ("", False)]:
            for ep, ok_ep in [("03", True), ("04", False)]:
                title = shape.format(t="Sky Harbor Chronicles", s=season_tag, e=ep)
                rows.append(row("harbor2", 3, title, ok_season and ok_ep, res, label,
                                "season" in season_tag.lower() or season_tag.strip().lower() in ("s2", "s1")))
    for shape, res, label in SXXEYY:
        for season, ok in [("S02", True), ("S01", False)]:
            title = shape.replace("S01E", season + "E").format(t="Sky Harbor Chronicles", e="03")
            rows.append(row("harbor2", 3, title, ok, res, label, False))

    # Show "voyage": Pirate Voyage, long-running since 1999; episode 1100 wanted.
    for shape, res, label in SINGLE[:12]:
        for ep, ok in [("1100", True), ("1101", False), ("1099", False)]:
            rows.append(row("voyage", 1100, shape.format(t="Pirate Voyage", s="", e=ep), ok, res, label, False))
    for title, ok, batch in [("[Group] Pirate Voyage 1090-1100 [1080p]", True, True),
                             ("[Group] Pirate Voyage 1001-1099 [1080p]", False, True),
                             ("[One Pace][1100] Pirate Voyage [1080p]", False, False),
                             ("Pirate Voyage - 1100 [1080p] [Fan Edit]", False, False)]:
        rows.append(row("voyage", 1100, title, ok, "1080p", "Japanese (Sub)", batch))

    with open("release_titles.tsv", "w", encoding="utf-8") as f:
        f.write("# show\twanted\ttitle\tsize\tfile\tresolution\taudio\tbatch\tkeep\n")
        f.write("\n".join(rows) + "\n")
    print(len(rows), "rows")


if __name__ == "__main__":
    main()

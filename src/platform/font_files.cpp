/*
 * Chooses a font file for each role by asking fontconfig for its nearest match and then testing
 * that match, because fontconfig answers with some font even when it does not fit the request.
 * pattern builds a request, best_match consumes it and rejects unsuitable faces, and
 * find_font_files adds the checks of each role. The regular face comes first, since its family
 * drives the semibold and bold requests.
 */
#include "platform/font_files.hpp"

#include <fontconfig/fontconfig.h>

#include <initializer_list>
#include <string>

namespace velmora_anime::platform {
namespace {

struct Match {
  FontFile file;
  std::string family;
  int weight = 0;
};

// The best match of a pattern that holds every wanted character, or none.
std::optional<Match> best_match(FcConfig* cfg, FcPattern* pat, std::initializer_list<FcChar32> chars) {
  if (chars.size() > 0) {
    FcCharSet* cs = FcCharSetCreate();
    for (FcChar32 c : chars) FcCharSetAddChar(cs, c);
    FcPatternAddCharSet(pat, FC_CHARSET, cs);
    FcCharSetDestroy(cs);
  }
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  FcConfigSubstitute(cfg, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* m = FcFontMatch(cfg, pat, &res);
  // The request is released here on both outcomes, so a caller hands its pattern over and must not
  // use it afterwards.
  FcPatternDestroy(pat);
  if (m == nullptr) return std::nullopt;
  std::optional<Match> out;
  FcChar8* file = nullptr;
  FcCharSet* have = nullptr;
  bool covers = FcPatternGetCharSet(m, FC_CHARSET, 0, &have) == FcResultMatch;
  // When the match has no character set, covers is already false and the short circuit keeps the
  // null pointer from being queried.
  for (FcChar32 c : chars) covers = covers && FcCharSetHasChar(have, c);
  FcBool color = FcFalse;
  FcPatternGetBool(m, FC_COLOR, 0, &color);
  if (covers && !color && FcPatternGetString(m, FC_FILE, 0, &file) == FcResultMatch) {
    Match x;
    // The string belongs to the match, so it is copied before the match is destroyed below.
    x.file.path = reinterpret_cast<const char*>(file);
    FcPatternGetInteger(m, FC_INDEX, 0, &x.file.index);
    FcPatternGetInteger(m, FC_WEIGHT, 0, &x.weight);
    FcChar8* fam = nullptr;
    if (FcPatternGetString(m, FC_FAMILY, 0, &fam) == FcResultMatch) {
      x.family = reinterpret_cast<const char*>(fam);
    }
    out = x;
  }
  FcPatternDestroy(m);
  return out;
}

FcPattern* pattern(const char* family, int weight) {
  FcPattern* p = FcPatternCreate();
  FcPatternAddString(p, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
  // A negative weight leaves the weight out of the request.
  if (weight >= 0) FcPatternAddInteger(p, FC_WEIGHT, weight);
  FcPatternAddInteger(p, FC_SLANT, FC_SLANT_ROMAN);
  return p;
}

}  // namespace

FontFiles find_font_files(const std::optional<std::filesystem::path>& folder) {
  FcInit();
  FcConfig* cfg = nullptr;
  if (folder) {
    cfg = FcConfigCreate();
    FcConfigAppFontAddDir(cfg, reinterpret_cast<const FcChar8*>(folder->c_str()));
  } else {
    // Takes a reference on the current configuration, so the single FcConfigDestroy at the end
    // balances both branches.
    cfg = FcConfigReference(nullptr);
  }
  FontFiles out;
  auto regular = best_match(cfg, pattern("sans-serif", FC_WEIGHT_REGULAR), {'A', 'a'});
  // A face heavier than medium is refused, and then semibold and bold stay empty too.
  if (regular && regular->weight <= FC_WEIGHT_MEDIUM) {
    out.regular = regular->file;
    const char* fam = regular->family.c_str();
    auto semi = best_match(cfg, pattern(fam, FC_WEIGHT_DEMIBOLD), {'A'});
    // A family without this weight can be answered by another family or by its nearest weight. A
    // bold face at 200 fails here but passes the test for bold.
    if (semi && semi->family == regular->family && semi->weight >= 150 && semi->weight <= 190) {
      out.semibold = semi->file;
    }
    auto bold = best_match(cfg, pattern(fam, FC_WEIGHT_BOLD), {'A'});
    if (bold && bold->family == regular->family && bold->weight >= 195) out.bold = bold->file;
  }
  // Arrows, bullets, stars and ballot marks the text faces may lack.
  auto sym = best_match(cfg, pattern("symbol", -1), {0x2190, 0x2605, 0x2713, 0x25B6});
  if (sym && (!out.regular || sym->file.path != out.regular->path)) out.symbols = sym->file;
  FcPattern* ja = pattern("sans-serif", FC_WEIGHT_REGULAR);
  FcPatternAddString(ja, FC_LANG, reinterpret_cast<const FcChar8*>("ja"));
  if (auto m = best_match(cfg, ja, {0x3042, 0x30A2, 0x65E5})) out.japanese = m->file;
  auto mono = best_match(cfg, pattern("monospace", FC_WEIGHT_REGULAR), {'A'});
  if (mono) {
    // The first match resolves the generic name to a real family, which this second request names
    // together with fixed spacing.
    FcPattern* p = pattern(mono->family.c_str(), -1);
    FcPatternAddInteger(p, FC_SPACING, FC_MONO);
    if (auto m = best_match(cfg, p, {'A'})) out.monospace = m->file;
  }
  if (auto m = best_match(cfg, pattern("emoji", -1), {0x1F600})) out.emoji = m->file;
  FcConfigDestroy(cfg);
  return out;
}

}  // namespace velmora_anime::platform

#pragma once
// Comparison and search forms of show and release titles, and the release group of a title.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora_anime::torrent::provider {

// ASCII letters lower-cased, ASCII digits kept, every other character a space.
char32_t normalize_title_char(char32_t c);

// The comparison form of a title: ASCII letters lower-cased, everything that is not an ASCII letter
// or digit (non-ASCII letters included) a word break, words joined by single spaces.
std::string normalize_spaces_lower(std::string_view text);
void normalize_spaces_lower_into(std::string_view text, std::string& out);

// A title cleaned for use as a search query; case kept.
std::string sanitize_search_title(std::string_view text);

// The title without trailing season, part and cour markers; case kept, never emptied.
std::string strip_season_suffix(std::string_view text);

// The group named by the leading bracket tags of a release title, skipping SeaDex tags.
// "Show - 05 [SubsPlease]" has none: only leading tags count.
std::optional<std::string> source_release_group(std::string_view title);

// Whether a cleaned alternative title deserves a query of its own next to the main query.
bool usable_alt_title(std::string_view main_query, std::string_view candidate);

// Per title: the words of its comparison form that are at least 3 bytes long; titles without
// such a word give no list.
std::vector<std::vector<std::string>> title_word_lists(const std::vector<std::string>& titles);

// Each text in comparison form; empty results dropped.
std::vector<std::string> normalized_title_variants(const std::vector<std::string>& texts);

// False for ordinals ("2nd", "21st") and season tokens ("s02"); true otherwise.
bool is_plain_word(std::string_view word);

// Words of a normalised text of at least 3 bytes that are neither stop words, ordinals nor season
// tokens; order and repeats kept.
std::vector<std::string> significant_words(std::string_view normalised);

// Some white-space word of text equals an element of words.
bool any_word_in_list(std::string_view text, const std::vector<std::string>& words);
bool title_has_fhd_token(const std::vector<std::string_view>& tokens);
bool title_has_raw_token(const std::vector<std::string_view>& tokens);

// The fan-edit terms a normalised title does not contain: releases naming one are someone's edit,
// not this show.
std::vector<std::string> fan_edit_exclusions(std::string_view normalised_title);
// The extras markers ("ova", "recap", ...) that are not among the title's own words; a specials
// show keeps its four specials words out of the list as well.
std::vector<std::string> extra_content_exclusions(const std::vector<std::string_view>& title_words, bool specials);

// True when some number of `numbers`, not in `excluded`, does not occur in `label` as decimal text.
bool number_missing_from_text(const std::vector<uint32_t>& numbers,
                              const std::vector<uint32_t>& excluded, std::string_view label);

// The title without a trailing year ("Show 2024", "Show (2024)"): trimmed, the text before its
// last space, trimmed, when the last word less its parentheses is four ASCII digits; none when it
// is not, or nothing is left before it.
std::optional<std::string> year_stripped_title(std::string_view title);

}  // namespace velmora_anime::torrent::provider

/*
 * Looks up convolution weights in constant tables through maps built at the first call of
 * TrainedNet::find. The maps hold pointers into the row tables and copy no weights until mat or
 * bias is called, so those tables must last as long as the process. Without
 * VELMORA_ANIME4K_TRAINED the row list is empty and find returns null for every name, which
 * callers have to handle.
 */
#include "vplayer/shaders/shader_trained.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace velmora_anime::vplayer {

#ifndef VELMORA_ANIME4K_TRAINED
std::span<const TrainedNetRows> anime4k_trained_rows() { return {}; }
const char* anime4k_licence_text() { return ""; }
#endif

const TrainedNet* TrainedNet::find(std::string_view name) {
  // Built once: the tables are constant for the process, and never destroyed, since a chain build
  // still running on its thread at exit may read them.
  static const auto& nets = *new std::vector<std::pair<std::string, std::unique_ptr<TrainedNet>>>([] {
    std::vector<std::pair<std::string, std::unique_ptr<TrainedNet>>> out;
    for (const TrainedNetRows& rows : anime4k_trained_rows()) {
      auto net = std::make_unique<TrainedNet>();
      for (uint32_t p = 0; p < rows.pass_count; ++p) {
        const TrainedPassRow& pass = rows.passes[p];
        net->biases_.emplace(pass.output, rows.values + pass.bias_at);
        // A pass owns a consecutive run of the network's shared term table: first_term 6 with
        // terms 3 covers entries 6 to 8. emplace keeps the first entry if a key repeats.
        for (uint32_t t = pass.first_term; t < pass.first_term + pass.terms; ++t) {
          const TrainedTerm& term = rows.terms[t];
          net->terms_.emplace(std::tuple(std::string(pass.output), std::string(term.input), int(term.sign),
                                         int(term.dx), int(term.dy)),
                              rows.values + term.at);
        }
      }
      out.emplace_back(rows.name, std::move(net));
    }
    return out;
  }());
  auto it = std::find_if(nets.begin(), nets.end(), [name](const auto& n) { return n.first == name; });
  return it == nets.end() ? nullptr : it->second.get();
}

std::array<float, 16> TrainedNet::mat(std::string_view output, std::string_view input, int sign, int dx, int dy) const {
  std::array<float, 16> m{};
  auto it = terms_.find(std::tuple(std::string(output), std::string(input), sign, dx, dy));
  if (it != terms_.end()) std::copy(it->second, it->second + 16, m.begin());
  return m;
}

// Unlike mat, which answers an absent term with zeros, an absent bias is reported as nullopt, so a
// caller can tell an unknown output texture from a bias of zeros.
std::optional<std::array<float, 4>> TrainedNet::bias(std::string_view output) const {
  auto it = biases_.find(output);
  if (it == biases_.end()) return std::nullopt;
  std::array<float, 4> b{};
  std::copy(it->second, it->second + 4, b.begin());
  return b;
}

}  // namespace velmora_anime::vplayer

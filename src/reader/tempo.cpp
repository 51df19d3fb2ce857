// Tempo, signature and key: from the control bar, else from the project file the DAW saved; and the tempo
// nudge through the control bar's slider.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include <plist/plist.h>
#include <boost/url/parse.hpp>

#include "reader/ax_logic_ax.h"

namespace kestrova {

bool AXLogicAX::readControlBar(const ax::Element& controlBar, Project& project) {
  bool tempoRead = false;
  access_.walk(controlBar, 3, [&](const ax::Element& element, const std::string& role, const std::string& description) {
    if (role == "AXSlider" && description == "Tempo") {
      // A value that is no finite number is no tempo: it would spoil every document it reached.
      if (auto value = access_.number(element, "AXValue"); value && std::isfinite(*value)) {
        project.tempo = *value;
        tempo_ = element;
        tempoRead = true;
      }
    } else if (role == "AXPopUpButton" && description == "Time Signature") {
      project.sig = access_.string(element, "AXValue");
    } else if (role == "AXPopUpButton" && description == "Key Signature") {
      project.key = access_.string(element, "AXValue");
    }
    return false;
  });
  return tempoRead;
}

void AXLogicAX::savedFallback(const ax::Element& window, Project& project) {
  const std::string doc = access_.string(window, "AXDocument");
  // The package is read only when the document changes: a saved file does not change under an open project
  // often enough to pay for a directory listing on every read.
  if (doc != savedFor_.doc) {
    savedFor_ = {doc, savedTempo(doc)};
    ++savedLookups_;
  }
  if (!savedFor_.found) return;
  project.tempo = savedFor_.found->bpm;
  project.sig = savedFor_.found->sig;
}

namespace {

std::optional<std::filesystem::path> packagePath(const std::string& document) {
  auto url = boost::urls::parse_uri(document);
  if (!url || url->scheme() != "file") return std::nullopt;
  if (url->has_authority() && !url->encoded_host().empty() && url->encoded_host() != "localhost") return std::nullopt;
  const std::string path = url->path();  // percent-decoded
  if (path.empty()) return std::nullopt;
  return std::filesystem::path(path);
}

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

// A finite number under `key`; an infinite or NaN real counts as no number.
std::optional<double> plistNumber(plist_t dict, const char* key) {
  plist_t node = plist_dict_get_item(dict, key);
  if (!node) return std::nullopt;
  switch (plist_get_node_type(node)) {
    case PLIST_REAL: {
      double d = 0;
      plist_get_real_val(node, &d);
      if (!std::isfinite(d)) return std::nullopt;
      return d;
    }
    case PLIST_UINT: {
      // libplist keeps integers as unsigned 64-bit; negative values come back as their two's complement.
      std::uint64_t u = 0;
      plist_get_uint_val(node, &u);
      return static_cast<double>(static_cast<std::int64_t>(u));
    }
    default:
      return std::nullopt;
  }
}

}  // namespace

std::optional<AXLogicAX::Saved> AXLogicAX::savedTempo(const std::string& document) {
  auto package = packagePath(document);
  if (!package) return std::nullopt;
  namespace fs = std::filesystem;
  std::error_code error;
  std::optional<fs::path> newest;
  fs::file_time_type newestTime = fs::file_time_type::min();
  for (fs::directory_iterator it(*package / "Alternatives", error), end; !error && it != end; it.increment(error)) {
    fs::path candidate = it->path() / "MetaData.plist";
    std::error_code e;
    if (!fs::is_regular_file(candidate, e)) continue;
    auto time = fs::last_write_time(candidate, e);
    if (e) time = fs::file_time_type::min();
    // Equal dates: the first in listing order stays.
    if (!newest || time > newestTime) {
      newest = candidate;
      newestTime = time;
    }
  }
  if (!newest) return std::nullopt;

  // The metadata is a few kilobytes; libplist takes a 32-bit length, and a huge file is no project's metadata.
  // Its size is looked at before anything is read, and no more than that is read should it grow meanwhile.
  constexpr std::uintmax_t kMostBytes = 64 * 1024 * 1024;
  std::error_code sizeError;
  const std::uintmax_t size = fs::file_size(*newest, sizeError);
  if (sizeError || size == 0 || size > kMostBytes) return std::nullopt;
  std::ifstream in(*newest, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.empty()) return std::nullopt;
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  std::unique_ptr<void, PlistFree> root(raw);
  if (!raw || plist_get_node_type(raw) != PLIST_DICT) return std::nullopt;

  auto bpm = plistNumber(raw, "BeatsPerMinute");
  if (!bpm || !(*bpm > 0)) return std::nullopt;
  auto whole = [&](const char* key) -> long long {
    auto v = plistNumber(raw, key);
    if (!v || !std::isfinite(*v) || std::abs(*v) > 1e15) return 4;
    return static_cast<long long>(*v);
  };
  return Saved{
      *bpm, std::to_string(whole("SongSignatureNumerator")) + "/" + std::to_string(whole("SongSignatureDenominator"))};
}

std::optional<ax::Element> AXLogicAX::tempoSlider() {
  if (tempo_) {
    if (access_.string(*tempo_, "AXDescription") == "Tempo" && access_.string(*tempo_, "AXRole") == "AXSlider")
      return tempo_;
  }
  auto window = access_.tracksWindow();
  if (!window) return std::nullopt;
  auto found = access_.find(*window, {"Control Bar"});
  auto controlBar = found.find("Control Bar");
  if (controlBar == found.end()) return std::nullopt;
  tempo_.reset();
  access_.walk(controlBar->second, 3,
               [&](const ax::Element& element, const std::string& role, const std::string& description) {
                 if (role == "AXSlider" && description == "Tempo") {
                   tempo_ = element;
                   return true;
                 }
                 return false;
               });
  return tempo_;
}

}  // namespace kestrova

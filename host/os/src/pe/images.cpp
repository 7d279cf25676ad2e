// The registry of mapped images: which address ranges hold PE code, so that a
// fault inside one can be dispatched as the image's structured exception.
// A plain list here; the exception dispatch owns what it does with it.
#include "loader.h"

#include <algorithm>
#include <mutex>

namespace ceos::pe {
namespace {

struct Registry {
  std::mutex m;
  std::vector<RegisteredImage> images;
};

Registry& R() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void RegisterImage(std::uintptr_t begin, std::uintptr_t end, std::string name) {
  std::lock_guard<std::mutex> lock(R().m);
  R().images.push_back({begin, end, std::move(name)});
}

void UnregisterImage(std::uintptr_t begin) {
  std::lock_guard<std::mutex> lock(R().m);
  auto& images = R().images;
  images.erase(std::remove_if(images.begin(), images.end(),
                              [&](const RegisteredImage& i) { return i.begin == begin; }),
               images.end());
}

std::vector<RegisteredImage> RegisteredImages() {
  std::lock_guard<std::mutex> lock(R().m);
  return R().images;
}

}  // namespace ceos::pe

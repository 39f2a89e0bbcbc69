// vl-scenecheck SCENE WIDTHxHEIGHT < window.xwd: whether the window that xwd dumped
// shows the first picture of the synthetic scene, byte for byte; for the end-to-end
// scripts, which have no image tools of their own. Exit 0: it does; 1: it does not
// (what differs goes to standard error); 2: the arguments or the dump are unusable.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "xwd.h"

int main(int argc, char** argv) {
  using namespace vl;
  int w = 0, h = 0;
  char x = 0;
  if (argc != 3 || std::sscanf(argv[2], "%d%c%d", &w, &x, &h) != 3 || x != 'x') {
    std::cerr << "usage: vl-scenecheck SCENE WIDTHxHEIGHT < window.xwd\n";
    return 2;
  }
  Result<synth::Scene> scene = synth::ParseScene(argv[1]);
  if (!scene) {
    std::cerr << "vl-scenecheck: " << scene.error().message() << "\n";
    return 2;
  }
  auto want = e2e::scenePictures(*scene, w, h, 1);
  if (!want) {
    std::cerr << "vl-scenecheck: " << want.error().message() << "\n";
    return 2;
  }
  const std::string dump((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  std::optional<e2e::rgbImage> got = e2e::parseXWD(dump);
  if (!got) {
    std::cerr << "vl-scenecheck: standard input is not a 32-bit xwd dump\n";
    return 2;
  }
  if (got->w != w || got->h != h) {
    std::cerr << "vl-scenecheck: the window is " << got->w << "x" << got->h << ", the picture " << w << "x" << h
              << "\n";
    return 1;
  }
  const std::vector<uint8_t>& a = got->rgb;
  const std::vector<uint8_t>& b = (*want)[0].rgb;
  size_t differ = 0, first = a.size();
  for (size_t i = 0; i < a.size(); i += 3) {
    if (a[i] != b[i] || a[i + 1] != b[i + 1] || a[i + 2] != b[i + 2]) {
      if (differ++ == 0) first = i / 3;
    }
  }
  if (differ == 0) return 0;
  const size_t i = first * 3;
  std::fprintf(stderr,
               "vl-scenecheck: %zu of %d pixels differ; the first at (%zu,%zu) is %02x%02x%02x, the scene's "
               "%02x%02x%02x (RGB)\n",
               differ, w * h, first % w, first / w, a[i], a[i + 1], a[i + 2], b[i], b[i + 1], b[i + 2]);
  return 1;
}

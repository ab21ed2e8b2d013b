// web_assets.h - the files of the web view's page, built into the program.
//
// The page, its script and style and the charting library are compiled in from host/web/ and
// the library's installed files (see host/CMakeLists.txt), so the program needs nothing from
// the disk or the network to serve them.
#ifndef METRONOME_HOST_WEB_ASSETS_H
#define METRONOME_HOST_WEB_ASSETS_H

#include <span>
#include <string_view>

namespace host {

struct WebAsset {
    std::string_view path;  // as requested: "/index.html", "/assets/app.js"
    std::string_view content_type;
    std::string_view body;
};

std::span<const WebAsset> web_assets();

// The asset served at `path`, or null.
const WebAsset* find_web_asset(std::string_view path);

}  // namespace host

#endif  // METRONOME_HOST_WEB_ASSETS_H

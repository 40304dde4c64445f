#pragma once
// The main view: the deck on top, then the binaural stations and the lo-fi songs side by side. It
// owns the whole application state and starts the catalog load and the sleep timer.

#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <velmora/sound/output.hpp>
#include <velmora/ui/component.hpp>
#include <velmora/ui/task.hpp>

#include "tracks.hpp"

namespace velmora {

// What the view talks to: the sound output and the catalog. The program mounts the view without
// any (the default output and the catalog of the build settings); tests mount it with a test
// output and a local catalog through the renderer's context.
struct Services {
  std::shared_ptr<sound::Host> sound_host;  // null: the default output
  CatalogService catalog;
};

ui::Node Home(ui::Scope& scope);

// Loads the catalog into the three cells: loading on, then the list and no message, or the
// message and the list as it was; loading off.
ui::Task load_catalog(ui::Cell<std::vector<Track>> track_list, ui::Cell<bool> catalog_loading,
                      ui::Cell<std::optional<std::string>> catalog_error, CatalogService service);

}  // namespace velmora

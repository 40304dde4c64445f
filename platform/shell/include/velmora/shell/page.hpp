#pragma once
// The framework's default page: one root element and the bridge script that applies mutation
// batches to the DOM and reports events. Both hosts serve this same page; only the transport
// between page and program differs.

#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

enum class Transport {
  webkit,  // batches by script evaluation, events by the "velmora" script message handler
  http,    // batches by long polling GET /bridge/batches, events by POST /bridge/events
};

// Id of the one root element the component tree is mounted into.
inline constexpr std::string_view ROOT_ELEMENT_ID = "velmora-root";

// `initial` batches (wire format) are applied while the page is parsed, so the first paint already
// shows the tree and the stylesheet it links is fetched as early as the parser finds it.
std::string default_page(Transport transport, std::span<const std::string> initial = {});

// The bridge script alone (what the page embeds).
std::string_view bridge_script();

}  // namespace velmora::shell

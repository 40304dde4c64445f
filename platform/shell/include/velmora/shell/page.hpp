#pragma once
// The framework's default page: one root element and the bridge script that applies mutation
// batches to the DOM and reports events. Both hosts serve this same page; only the transport
// between page and program differs.
//
// The page runs no inline script: the bridge is a file of its own (BRIDGE_PATH, served by each
// host from the same origin as the page) and batches already known when the page is served travel
// in a JSON data block that the bridge reads. That lets the page's policy allow scripts from its
// own origin only, so text from the catalog can never become code.

#include <span>
#include <string>
#include <string_view>

namespace velmora::shell {

enum class Transport {
  webkit,  // batches by script evaluation, events by the "velmora" script message handler
  http,    // batches as server-sent events of GET /bridge/stream, events by POST /bridge/events
};

// Id of the one root element the component tree is mounted into.
inline constexpr std::string_view ROOT_ELEMENT_ID = "velmora-root";

// Where each host serves bridge_script(), beside the page.
inline constexpr std::string_view BRIDGE_PATH = "/bridge.js";

// The page's content security policy: its own scripts, stylesheets, images and connections only;
// no inline script or style, no plugins, no base URL or form target of its own. The page carries
// it in a <meta> element, first in its head; a host that sends headers should send it too, with
// frame-ancestors, which a <meta> policy cannot carry.
inline constexpr std::string_view CONTENT_SECURITY_POLICY =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'";

// `initial` batches (wire format) are applied as soon as the bridge has loaded, while the page is
// still being parsed, so the first paint already shows the tree and the stylesheet it links is
// fetched early.
std::string default_page(Transport transport, std::span<const std::string> initial = {});

// The bridge script (served at BRIDGE_PATH).
std::string_view bridge_script();

}  // namespace velmora::shell

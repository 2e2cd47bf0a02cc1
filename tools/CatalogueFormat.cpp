/*
 * Builds three text forms of one camera list. CatalogueTree splits each camera's path on "//",
 * threads the parts through a tree of Node objects created in first-seen order, hangs the camera
 * on the deepest node, then walks the tree drawing connectors. The tree and the CSV pass names,
 * codes and paths through Printable, while the JSON hands raw strings to jsoncpp and relies on its
 * escaping. The tree holds pointers into the input message, so it lives only inside the call.
 */
#include "tools/CatalogueFormat.h"

#include <json/json.h>

#include <cstdio>
#include <memory>
#include <vector>

namespace vestra_host {

namespace {

// One component of the paths, with the nodes and cameras below it, in the order
// the catalogue first names them.
struct Node {
  std::string name;
  // Children are held by unique_ptr so that a Node reference returned by Child stays valid when
  // the vector grows.
  std::vector<std::unique_ptr<Node>> children;
  std::vector<const ORVANTA::tagDeviceCamera_V20*> cameras;

  // A linear scan matches the exact name or appends a new child, so siblings keep the order in
  // which the catalogue first names them.
  Node& Child(const std::string& childName) {
    for (auto& child : children)
      if (child->name == childName) return *child;
    children.push_back(std::make_unique<Node>());
    children.back()->name = childName;
    return *children.back();
  }
};

// "A//B//C" gives A, B, C; "A" gives A; "A//" gives A and an empty part; an empty path gives no
// parts. When find fails, at is npos and substr takes the rest of the string.
std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  if (path.empty()) return parts;
  size_t from = 0;
  for (;;) {
    const size_t at = path.find("//", from);
    parts.push_back(path.substr(from, at - from));
    if (at == std::string::npos) return parts;
    from = at + 2;
  }
}

// text with its control characters shown as \xNN, so that names from the VMS
// cannot send escape sequences to a terminal: bytes below 0x20, DEL, and the
// C1 controls U+0080..U+009F as UTF-8 (0xC2 0x80..0x9F).
std::string Printable(const std::string& text) {
  std::string out;
  char escaped[5];
  for (size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // A C1 control is the lead byte 0xC2 followed by a byte in 0x80..0x9F (masking with 0xE0
    // leaves 0x80); a lone 0xC2 at the end stays as it is.
    const bool c1 = byte == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
    if (byte < 0x20 || byte == 0x7F || c1) {
      // For a C1 pair the index moves past the second byte and only that byte is printed, so 0xC2
      // 0x9B becomes \x9b.
      const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : byte;
      std::snprintf(escaped, sizeof escaped, "\\x%02x", code);
      out += escaped;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string CameraLine(const ORVANTA::tagDeviceCamera_V20& camera) {
  return Printable(camera.szchannelname()) + "  [" + Printable(camera.szchannelindex()) + "]  id " +
         std::to_string(camera.ichannelid()) + "  state " + std::to_string(camera.istate());
}

void Render(const Node& node, const std::string& indent, std::string* out) {
  // Children are written before cameras, so the └── goes to the last camera when there is one,
  // otherwise to the last child.
  const size_t total = node.children.size() + node.cameras.size();
  size_t index = 0;
  for (const auto& child : node.children) {
    const bool last = ++index == total;
    *out += indent + (last ? "└── " : "├── ") + Printable(child->name) + "\n";
    Render(*child, indent + (last ? "    " : "│   "), out);
  }
  for (const auto* camera : node.cameras) {
    const bool last = ++index == total;
    *out += indent + (last ? "└── " : "├── ") + CameraLine(*camera) + "\n";
  }
}

// A cell with its control characters escaped (one record per line, nothing a
// terminal acts on), quoted when it holds a comma or a quote.
std::string CsvCell(const std::string& raw) {
  const std::string text = Printable(raw);
  // Printable has already turned CR and LF into text, so only a comma or a quote needs quoting:
  // Desk, "front" becomes "Desk, ""front""".
  if (text.find_first_of(",\"") == std::string::npos) return text;
  std::string quoted = "\"";
  for (char c : text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
  return quoted + "\"";
}

}  // namespace

std::string CatalogueTree(const ORVANTA::VECTOR_DeviceCamera_V20& cameras) {
  Node root;
  for (const auto& camera : cameras.vecdevicecamera()) {
    Node* node = &root;
    const std::vector<std::string> parts = SplitPath(camera.szpath());
    // A camera with an empty path goes under a made-up top node, placed among the top nodes where
    // its first such camera appears.
    if (parts.empty()) node = &root.Child("(cameras without a path)");
    for (const std::string& part : parts) node = &node->Child(part);
    node->cameras.push_back(&camera);
  }
  std::string out;
  for (const auto& top : root.children) {
    out += Printable(top->name) + "\n";
    Render(*top, "", &out);
  }
  return out;
}

std::string CatalogueJson(const ORVANTA::VECTOR_DeviceCamera_V20& cameras) {
  Json::Value list(Json::arrayValue);
  for (const auto& camera : cameras.vecdevicecamera()) {
    Json::Value entry;
    entry["indexCode"] = camera.szchannelindex();
    entry["name"] = camera.szchannelname();
    entry["cameraId"] = camera.ichannelid();
    entry["state"] = camera.istate();
    entry["deviceIndexCode"] = camera.szdeviceindex();
    entry["regionCode"] = camera.szparentorganizationcode();
    entry["path"] = camera.szpath();
    list.append(entry);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "  ";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, list) + "\n";
}

std::string CatalogueCsv(const ORVANTA::VECTOR_DeviceCamera_V20& cameras) {
  // Records end in CRLF; ids and states are numbers and never need quoting.
  std::string out = "index_code,name,camera_id,state,device_index_code,region_code,path\r\n";
  for (const auto& camera : cameras.vecdevicecamera()) {
    out += CsvCell(camera.szchannelindex()) + "," + CsvCell(camera.szchannelname()) + "," +
           std::to_string(camera.ichannelid()) + "," + std::to_string(camera.istate()) + "," +
           CsvCell(camera.szdeviceindex()) + "," + CsvCell(camera.szparentorganizationcode()) + "," +
           CsvCell(camera.szpath()) + "\r\n";
  }
  return out;
}

}  // namespace vestra_host

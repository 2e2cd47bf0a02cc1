#include "tools/CatalogueFormat.h"

#include <json/json.h>

#include <memory>
#include <vector>

namespace vestra_host {

namespace {

// One component of the paths, with the nodes and cameras below it, in the order
// the catalogue first names them.
struct Node {
  std::string name;
  std::vector<std::unique_ptr<Node>> children;
  std::vector<const ORVANTA::tagDeviceCamera_V20*> cameras;

  Node& Child(const std::string& childName) {
    for (auto& child : children)
      if (child->name == childName) return *child;
    children.push_back(std::make_unique<Node>());
    children.back()->name = childName;
    return *children.back();
  }
};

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

std::string CameraLine(const ORVANTA::tagDeviceCamera_V20& camera) {
  return camera.szchannelname() + "  [" + camera.szchannelindex() + "]  id " +
         std::to_string(camera.ichannelid()) + "  state " + std::to_string(camera.istate());
}

void Render(const Node& node, const std::string& indent, std::string* out) {
  const size_t total = node.children.size() + node.cameras.size();
  size_t index = 0;
  for (const auto& child : node.children) {
    const bool last = ++index == total;
    *out += indent + (last ? "└── " : "├── ") + child->name + "\n";
    Render(*child, indent + (last ? "    " : "│   "), out);
  }
  for (const auto* camera : node.cameras) {
    const bool last = ++index == total;
    *out += indent + (last ? "└── " : "├── ") + CameraLine(*camera) + "\n";
  }
}

std::string CsvCell(const std::string& text) {
  if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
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
    if (parts.empty()) node = &root.Child("(cameras without a path)");
    for (const std::string& part : parts) node = &node->Child(part);
    node->cameras.push_back(&camera);
  }
  std::string out;
  for (const auto& top : root.children) {
    out += top->name + "\n";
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

// Renders the camera catalogue a host received: as a tree of the path
// components (control units and regions) with the cameras as leaves, as JSON or
// as CSV (RFC 4180). The tree and the CSV show control characters of names,
// codes and paths as \xNN; the JSON keeps them, escaped. Pure functions.
#ifndef VESTRA_TOOLS_CATALOGUEFORMAT_H_
#define VESTRA_TOOLS_CATALOGUEFORMAT_H_

#include <string>

#include "MonitorData.pb.h"

namespace vestra_host {

std::string CatalogueTree(const ORVANTA::VECTOR_DeviceCamera_V20& cameras);
std::string CatalogueJson(const ORVANTA::VECTOR_DeviceCamera_V20& cameras);
std::string CatalogueCsv(const ORVANTA::VECTOR_DeviceCamera_V20& cameras);

}  // namespace vestra_host

#endif  // VESTRA_TOOLS_CATALOGUEFORMAT_H_

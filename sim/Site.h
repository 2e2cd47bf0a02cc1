// The site a simulated VMS serves: control units, regions, cameras and the users
// who may log in. Loaded from a JSON file or generated from a size and a seed.
// A Site is built once and then only read; reading it from several threads is
// safe.
#ifndef VESTRA_SIM_SITE_H_
#define VESTRA_SIM_SITE_H_

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace vestra_sim {

struct ControlUnit {
  int32_t level = 0;
  std::string code;
  std::string name;
  std::string parentCode;  // "" for a top unit
};

struct Region {
  int32_t level = 0;
  std::string code;
  std::string name;
  std::string parentCode;       // a region's code, or the unit's code for a top region
  std::string controlUnitCode;  // the control unit the region belongs to
};

// Camera states as the VMS reports them.
constexpr int32_t kCameraOffline = 0;
constexpr int32_t kCameraOnline = 1;

struct Camera {
  std::string indexCode;
  std::string name;
  int32_t state = kCameraOnline;
  std::string deviceIndexCode;  // the recorder or encoder the camera is wired to
  std::string regionCode;
  int32_t cameraId = 0;  // the id the web API answers, unique and non-zero
  bool ptz = false;      // true for cameras that pan, tilt and zoom
};

class Site {
 public:
  // Loads a site file. False with *error set when the file cannot be read, is
  // not the expected JSON, or breaks a rule of Validate.
  static bool Load(const std::string& path, Site* site, std::string* error);

  // A site of exactly cameras cameras (at least 1) under districts, buildings,
  // floors and wings; the same size and seed always give the same site.
  static Site Generate(int cameras, uint32_t seed);

  std::string name;
  std::vector<std::string> users;
  std::vector<ControlUnit> controlUnits;
  std::vector<Region> regions;
  std::vector<Camera> cameras;

  // Checks that codes are unique and fit the SDK's records, that every link
  // names an existing unit or region without cycles, and that camera ids are
  // unique and non-zero; then indexes the cameras. Call after changing the lists.
  bool Validate(std::string* error);

  // The camera with this index code, or null.
  const Camera* FindCamera(const std::string& indexCode) const;

  // The camera's place in the tree: the names of its control units, outermost
  // first, then of its regions, joined by "//".
  std::string PathOf(const Camera& camera) const;

 private:
  std::unordered_map<std::string, size_t> cameraIndex_;
};

}  // namespace vestra_sim

#endif  // VESTRA_SIM_SITE_H_

#include "MonitorData.pb.h"
#include "adapter/OrvantaVestraImp.h"

// The catalogue is not built yet: the operation answers its failure result.
bool COrvantaVestraImp::GetResourceList(ORVANTA::RequestBuffer&, std::string&) { return false; }

void COrvantaVestraImp::ComposeCameraPath(ORVANTA::tagDeviceCamera_V20& camera,
                                          const ORVANTA::VECTOR_ControlUnitInfo_V20&,
                                          const ORVANTA::VECTOR_RegionInfo_V20&) {
  camera.set_szpath(std::string());
}

int COrvantaVestraImp::QueryCameraId(std::string) { return 0; }

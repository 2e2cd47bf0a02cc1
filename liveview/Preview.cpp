#include "adapter/OrvantaVestraImp.h"

// Live view and PTZ are not built yet: the operations answer their failure result.
bool COrvantaVestraImp::StartPreview(ORVANTA::RequestBuffer&, std::string&) { return false; }
bool COrvantaVestraImp::StopPreview(ORVANTA::RequestBuffer&, std::string&) { return false; }
bool COrvantaVestraImp::ControlPtz(ORVANTA::RequestBuffer&, std::string&) { return false; }

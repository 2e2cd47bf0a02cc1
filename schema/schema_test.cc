// The plug-in's generated schema: every message registered at load under its
// full name, and the login pair's wire behaviour.
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "OVI_LoginP.pb.h"
#include "OVI_LoginResponseP.pb.h"

namespace {

using google::protobuf::DescriptorPool;

// Each listed message must be found by its full name in the generated pool. It must also come from
// the listed .proto file in package ORVANTA with proto2 syntax, and have a prototype in the
// generated factory.
TEST(SchemaRegistration, EveryMessageIsInTheGeneratedPool) {
  const struct {
    const char* file;
    const char* message;
  } kMessages[] = {
      {"OVI_LoginP.proto", "stLoginP"},
      {"OVI_LoginResponseP.proto", "stLoginResponseP"},
      {"MonitorData.proto", "tagControlUnitInfo_V20"},
      {"MonitorData.proto", "tagRegionInfo_V20"},
      {"MonitorData.proto", "tagDeviceCamera_V20"},
      {"MonitorData.proto", "VECTOR_ControlUnitInfo_V20"},
      {"MonitorData.proto", "VECTOR_RegionInfo_V20"},
      {"MonitorData.proto", "VECTOR_DeviceCamera_V20"},
      {"VideoPlayRequestParam.proto", "tagCameraPlayRequestParam_V20"},
      {"VideoPlayResponseParam.proto", "tagCameraPlayResponseParam_V20"},
      {"VideoMoveRequestParame.proto", "tagCameraMoveRequestParam_V20"},
      {"OVI_VX_Camera_PTZInfo.proto", "tagVxCameraDevicePTZ"},
      {"PBVx2600_QureyStreamURLP.proto", "tagVx2600QueryStreamURLP"},
      {"VideoCameraPTZPosition.proto", "tagCameraPTZPosition"},
      {"VideoPlayRequestParamVx2200.proto", "tagCameraPlayRequestParam_Vx2200"},
      {"VideoPlayRequestParamVx2600.proto", "tagCameraPlayRequestParam_Vx2600"},
      {"VideoPlayRequestParamVx2700V1.5.proto", "tagCameraPlayRequestParam_Vx2700V1_5"},
      {"VideoPlayResponseParamVx2600.proto", "tagCameraPlayResponseParam_Vx2600"},
      {"VideoPlayResponseParamVx2700V1.5.proto", "tagCameraPlayResponseParam_Vx2700V1_5"},
      {"VideoReplayData.proto", "tagGetReplayFilesPRequest_V20"},
      {"VideoReplayData.proto", "tagGetReplayFilesPResponse_V20"},
      {"VideoReplayData.proto", "tagStartReplayPRequest_V20"},
      {"VideoReplayData.proto", "tagStartReplayPResponse_V20"},
      {"VideoReplayData.proto", "tagControlReplayPRequest_V20"},
      {"VideoReplayData.proto", "tagStopReplayPRequest_V20"},
  };
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const auto& m : kMessages) {
    // Each name is looked up with the package prefix, for example ORVANTA.stLoginP.
    const std::string fullName = std::string("ORVANTA.") + m.message;
    const auto* descriptor = pool->FindMessageTypeByName(fullName);
    // ASSERT ends the test at the first missing message, since the lines below dereference
    // descriptor.
    ASSERT_NE(descriptor, nullptr) << fullName;
    EXPECT_EQ(descriptor->file()->name(), m.file) << fullName;
    EXPECT_EQ(descriptor->file()->package(), "ORVANTA");
    EXPECT_EQ(descriptor->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    // A non-null prototype shows that the generated class for the message is linked into the test.
    EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(descriptor), nullptr)
        << fullName;
  }
}

// Field and file names must match the schema exactly as they are spelled, together with the listed
// field numbers.
TEST(SchemaRegistration, NamesKeepTheirSpelling) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* camera = pool->FindMessageTypeByName("ORVANTA.tagDeviceCamera_V20");
  ASSERT_NE(camera, nullptr);
  ASSERT_NE(camera->FindFieldByName("operateTyoe"), nullptr);
  // Field numbers are part of the wire format, so a change of number would break messages encoded
  // with the old one.
  EXPECT_EQ(camera->FindFieldByName("operateTyoe")->number(), 26);
  EXPECT_EQ(camera->FindFieldByName("szParentOrganizationCode")->number(), 27);
  const auto* units = pool->FindMessageTypeByName("ORVANTA.VECTOR_ControlUnitInfo_V20");
  ASSERT_NE(units->FindFieldByName("vecControlUinfo"), nullptr);
  // The repeated field's element type must be the control-unit record itself.
  EXPECT_EQ(units->FindFieldByName("vecControlUinfo")->message_type(),
            pool->FindMessageTypeByName("ORVANTA.tagControlUnitInfo_V20"));
  EXPECT_NE(pool->FindFileByName("PBVx2600_QureyStreamURLP.proto"), nullptr);
}

// Sends the login request and response through serialize and parse, checking proto2 defaults and
// required fields.
TEST(LoginMessages, RoundTripWithDefaultPortAndRequiredFields) {
  ORVANTA::stLoginP request;
  request.set_szip("10.1.2.3");
  request.set_szuser("operator");
  request.set_szcode("pw");
  // Empty strings still mark the fields as present in proto2, which is what a required field
  // needs.
  request.set_szaccesstoken("");
  request.set_secret("");
  std::string bytes;
  ASSERT_TRUE(request.SerializeToString(&bytes));

  ORVANTA::stLoginP parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  // iport was never set, so it is absent on the wire and reads back as its schema default, 80.
  EXPECT_FALSE(parsed.has_iport());
  EXPECT_EQ(parsed.iport(), 80);
  EXPECT_EQ(parsed.szip(), "10.1.2.3");
  EXPECT_TRUE(parsed.has_szaccesstoken());

  ORVANTA::stLoginP missingSecret = request;
  missingSecret.clear_secret();
  // SerializePartialAsString writes the message without the required secret, and parsing then
  // fails for its absence.
  EXPECT_FALSE(parsed.ParseFromString(missingSecret.SerializePartialAsString()));
  // An empty buffer lacks every required field, so it fails to parse too.
  EXPECT_FALSE(parsed.ParseFromString(std::string()));

  ORVANTA::stLoginResponseP response;
  response.set_iport(80);
  response.set_szip("10.1.2.3");
  response.set_szuser("operator");
  response.set_szcode("");
  response.set_iuserhandle(-1);
  ORVANTA::stLoginResponseP back;
  ASSERT_TRUE(back.ParseFromString(response.SerializeAsString()));
  // Set explicitly, so iport is present after parsing even though its value equals the default.
  EXPECT_TRUE(back.has_iport());
  // The negative handle comes back unchanged.
  EXPECT_EQ(back.iuserhandle(), -1);
}

}  // namespace

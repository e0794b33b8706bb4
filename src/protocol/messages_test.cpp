#include "protocol/messages.h"

#include <gtest/gtest.h>

#include <string>

namespace revozad::protocol {
namespace {

using namespace std::string_literals;

TEST(EnumTest, NamesAndNumbers) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {String(static_cast<Request_RequestType>(11)), "KEEP_ALIVE"},
      {String(static_cast<Request_RequestType>(99)), "99"},
      {String(static_cast<Request_RequestType>(2046)), "COMMAND"},
      {String(static_cast<Request_RequestType>(2047)), "FREE_MSG"},
      {String(static_cast<Response_ResponseType>(11)), "COMMAND"},
      {String(static_cast<Response_ResponseType>(2046)), "NOT_IMPLEMENTED"},
      {String(static_cast<Response_ResponseType>(12)), "12"},
      {String(static_cast<Response_SendLogsType>(3)), "SEND_AND_ATICKET"},
      {String(static_cast<Response_SendLogsType>(-1)), "-1"},
      // fmt prints names too, which is what error texts rely on.
      {fmt::format("{}", Request::AUTH), "AUTH"},
      {fmt::format("{}", Response::LOGIN_ERROR), "LOGIN_ERROR"},
      {fmt::format("{}", static_cast<Request_RequestType>(99)), "99"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(EnumTest, UnmarshalJSON) {
  Request_RequestType r = Request::NOTIFICATION;
  EXPECT_FALSE(UnmarshalJSON("\"KEEP_ALIVE\"", &r));
  EXPECT_EQ(r, Request::KEEP_ALIVE);
  EXPECT_FALSE(UnmarshalJSON(" 2046 ", &r));
  EXPECT_EQ(r, Request::COMMAND);
  Response_ResponseType t = Response::OK;
  EXPECT_FALSE(UnmarshalJSON("\"COMMAND\"", &t));
  EXPECT_EQ(t, 11);
  Response_SendLogsType s = Response::NONE;
  EXPECT_FALSE(UnmarshalJSON("2", &s));
  EXPECT_EQ(s, Response::SEND_AND_UTICKET);

  Error unknown = UnmarshalJSON("\"NOPE\"", &r);
  ASSERT_TRUE(unknown);
  EXPECT_NE(unknown.Message().find("NOPE"), std::string::npos) << unknown;
  EXPECT_NE(unknown.Message().find("Request_RequestType"), std::string::npos) << unknown;
  for (const char* bad : {"true", "1.5", "{}", "", "99999999999"}) {
    Error err = UnmarshalJSON(bad, &s);
    ASSERT_TRUE(err) << bad;
    EXPECT_NE(err.Message().find("\""s + bad + "\""), std::string::npos) << err;
    EXPECT_NE(err.Message().find("Response_SendLogsType"), std::string::npos) << err;
  }
  EXPECT_EQ(s, Response::SEND_AND_UTICKET);  // failures leave the value alone
}

std::string Hex(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

// The bytes on the wire pin down field numbers, wire types and the order of
// fields (ascending numbers, whatever the declaration order).
TEST(MessageTest, WireLayout) {
  Request req;
  req.set_msgtype(Request::SEND_FILE);
  req.add_command("c");
  req.set_freemsg("f");
  req.set_restdata("\x01"s);
  req.set_confighash("h");
  auto* fv = req.mutable_fileversion();
  fv->set_path("p");
  fv->set_repoid("r");
  fv->add_blocks("b");
  fv->set_prevversion(0);
  fv->set_size(300);
  fv->set_type(1);
  fv->set_hash("x");
  auto* blk = req.mutable_block();
  blk->set_hash("k");
  blk->set_length(7);
  auto bytes = Marshal(req);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(Hex(*bytes),
            "0805"                        // 1 msgType = 5
            "3a050a016b1807"              // 7 block {1 hash "k", 3 length 7}
            "42130a0170120172"            // 8 fileVersion {1 "p", 2 "r",
            "1a0162200028ac0230013a0178"  //   3 "b", 4 0, 5 300, 6 1, 7 "x"}
            "4a0168"                      // 9 configHash "h"
            "520163"                      // 10 command "c"
            "5a0101"                      // 11 RESTData 01
            "fa7f0166");                  // 2047 freeMsg "f"

  Response resp;
  resp.set_responsetype(Response::COMMAND);
  resp.set_maxbps(1000);
  resp.set_sendlogs(Response::SEND);
  resp.set_fullrescan(true);
  resp.set_commandresponse("z");
  resp.set_version(2);
  resp.mutable_repository()->set_id("i");
  resp.set_restdata("\x02"s);
  bytes = Marshal(resp);
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(Hex(*bytes),
            "080b"        // 1 responseType = 11
            "3a030a0169"  // 7 repository {1 id "i"}
            "4002"        // 8 version 2
            "58e807"      // 11 maxBps 1000
            "6001"        // 12 sendLogs SEND
            "6801"        // 13 fullRescan
            "72017a"      // 14 commandResponse "z"
            "82010102");  // 16 RESTData 02
}

TEST(MessageTest, RequiredFieldsOnEncode) {
  Request noType;
  noType.set_authtoken("t");
  auto r = Marshal(noType);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("Request.msgType"), std::string::npos) << r.error();

  Request nested;
  nested.set_msgtype(Request::BLOCK_EXISTS);
  nested.mutable_block()->set_content("data");  // hash missing
  r = Marshal(nested);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("block.hash"), std::string::npos) << r.error();

  nested.mutable_block()->set_hash("");  // present, even if empty
  EXPECT_TRUE(Marshal(nested));
}

TEST(MessageTest, DecodeRefusesMissingRequiredAndGarbage) {
  Response resp;
  // maxBps = 5 without responseType.
  Error err = Unmarshal("\x58\x05"s, &resp);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("Response.responseType"), std::string::npos) << err;
  EXPECT_FALSE(resp.has_maxbps());  // cleared

  Request req;
  EXPECT_TRUE(Unmarshal(""s, &req));                  // no msgType
  EXPECT_TRUE(Unmarshal("\x08"s, &req));              // truncated varint
  EXPECT_TRUE(Unmarshal("\x0a\x05\x01"s, &req));      // length beyond the data
  EXPECT_TRUE(Unmarshal("\xff\xff\xff\xff"s, &req));  // invalid tag
  // A nested required field counts too: fileVersion without path and the rest.
  EXPECT_TRUE(Unmarshal("\x08\x05\x42\x00"s, &req));
}

TEST(MessageTest, UnknownFieldsAreKeptAndIgnored) {
  // responseType OK, then field 3 (not in the schema) as a varint and as bytes.
  const std::string wire = "\x08\x00\x18\x05\x1a\x02hi\x58\x07"s;
  Response resp;
  ASSERT_FALSE(Unmarshal(wire, &resp));
  EXPECT_EQ(resp.responsetype(), Response::OK);
  EXPECT_EQ(resp.maxbps(), 7u);
  auto again = Marshal(resp);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), wire.size());  // the unknown bytes travel along
}

TEST(MessageTest, AbsentFieldsReadAsDefaults) {
  Response resp;
  ASSERT_FALSE(Unmarshal("\x08\x00"s, &resp));
  EXPECT_EQ(resp.maxbps(), 0u);
  EXPECT_EQ(resp.sendlogs(), Response::NONE);
  EXPECT_FALSE(resp.fullrescan());
  EXPECT_EQ(resp.configuration(), "");
  EXPECT_FALSE(resp.has_repository());
  EXPECT_EQ(resp.repository().id(), "");  // an absent message reads as empty
  Request req;
  EXPECT_EQ(req.msgtype(), Request::NOTIFICATION);
  EXPECT_EQ(req.logininformation().password(), "");
}

TEST(MessageTest, StringIsOneLineWithoutSecrets) {
  Request auth;
  auth.set_msgtype(Request::AUTH);
  auth.set_authtoken("tok-SECRET-123");
  auth.set_machineid("m1");
  std::string s = String(auth);
  EXPECT_EQ(s.find('\n'), std::string::npos) << s;
  EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
  EXPECT_NE(s.find("msgType: AUTH"), std::string::npos) << s;
  EXPECT_NE(s.find("machineId: \"m1\""), std::string::npos) << s;
  EXPECT_EQ(auth.authtoken(), "tok-SECRET-123");  // the message itself is untouched

  Request login;
  login.set_msgtype(Request::LOGIN);
  login.mutable_logininformation()->set_login("user");
  login.mutable_logininformation()->set_password("pw-SECRET");
  login.mutable_block()->set_hash("h");
  login.mutable_block()->set_content(std::string(100000, 'q'));
  s = String(login);
  EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
  EXPECT_NE(s.find("login: \"user\""), std::string::npos) << s;
  EXPECT_NE(s.find("[100000 bytes]"), std::string::npos) << s;
  EXPECT_LT(s.size(), 300u);

  Response resp;
  resp.set_responsetype(Response::OK);
  resp.set_keystring("-----BEGIN PRIVATE KEY----- SECRET");
  resp.set_configuration(R"({"auth_token":"SECRET"})");
  resp.set_certstring("public cert");
  s = String(resp);
  EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;
  EXPECT_NE(s.find("public cert"), std::string::npos) << s;
}

}  // namespace
}  // namespace revozad::protocol

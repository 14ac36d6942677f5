#include "core/remoteobject/tqremoteobject.h"

#include "support/tqremoteobjectenv.h"
#include "support/tqslotio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr const char* kToken = "tok-3f9a1c77e2";

// An object with one secret text key and one plain key, noting every change of the secret member.
class SecretNode : public TqRemoteObject {
public:
    explicit SecretNode(const TqString& sys) : TqRemoteObject(sys, "tunvpn", "Agent") {
        setConfigKeySecret_("auth/token");
        ipcRegisterConfigT(token, "auth/token", "", [this](const TqString& v) { changes.push_back(v.toStdString()); });
        ipcRegisterConfigT(host, "ws/host", "");
    }
    TqString token;
    TqString host;
    std::vector<std::string> changes;
};

// The text in the object's configuration slot, as any process of the host reads it.
std::string publishedText(TqRemoteObject& object) {
    tq::ipc::Registry address = object.registry();
    tq::ipc::Signal<unsigned long, TqString> channel(address, TqString("__config__|") + object.objectName());
    std::uint64_t seq = 0;
    std::tuple<unsigned long, TqString> message;
    if (!tqtest::readSlot(channel.mapping()->layout(), seq, message))
        return {};
    return std::get<1>(message).toStdString();
}

class TqRemoteObjectSecret : public ::testing::Test {
protected:
    void SetUp() override { env.adopt("tunvpn", "Agent", {"auth/token", "ws/host"}); }
    tqtest::RemoteObjectEnv env;
};

} // namespace

TEST_F(TqRemoteObjectSecret, ValueStaysInTheProcessAndLeavesOnlyMasked) {
    SecretNode node(env.system());
    ASSERT_TRUE(node.setConfigValue("auth/token", TqJsonValue(TqString(kToken)), true, true));
    EXPECT_EQ(node.token, TqString(kToken));
    EXPECT_EQ(node.changes, std::vector<std::string>{kToken});

    // Published, written and echoed forms carry the mask; a later publication of another key too.
    ASSERT_TRUE(node.setConfigValue("ws/host", TqJsonValue(TqString("h")), true, true));
    for (const std::string& text : {publishedText(node), node.effectiveConfigJson().toStdString(),
                                    tqtest::readText(env.userFile())}) {
        EXPECT_EQ(text.find(kToken), std::string::npos) << text;
        EXPECT_NE(text.find(TqRemoteObject::kMaskedSecret), std::string::npos) << text;
    }

    // An empty value is shown as empty (no secret set), and clears the member.
    ASSERT_TRUE(node.setConfigValue("auth/token", TqJsonValue(TqString()), true, true));
    EXPECT_EQ(node.token, TqString());
    EXPECT_NE(publishedText(node).find(R"("token": "")"), std::string::npos) << publishedText(node);
}

TEST_F(TqRemoteObjectSecret, MaskOrAbsenceNeverReplacesTheValue) {
    SecretNode node(env.system());
    ASSERT_TRUE(node.setConfigValue("auth/token", TqJsonValue(TqString(kToken)), true, true));
    node.changes.clear();

    // The document as another process got it, sent back with a change of its own.
    std::string echoed = publishedText(node);
    const std::size_t at = echoed.find(R"("host": "")");
    ASSERT_NE(at, std::string::npos) << echoed;
    echoed.replace(at, 10, R"("host": "x")");
    node.applyRemoteConfig(99ul, TqString(echoed));
    EXPECT_EQ(node.host, TqString("x"));
    EXPECT_EQ(node.token, TqString(kToken));

    // The mask written as a value, and a root without the key, leave it too.
    ASSERT_TRUE(node.setConfigValue("auth/token", TqJsonValue(TqString(TqRemoteObject::kMaskedSecret)), true, true));
    const std::string other = env.dir().file("other");
    node.setConfigRootDirectory(TqString(other));
    EXPECT_EQ(node.token, TqString(kToken));
    EXPECT_TRUE(node.changes.empty());

    // A real new value does change it.
    node.applyRemoteConfig(99ul, R"({"auth": {"token": "tok-new"}})");
    EXPECT_EQ(node.token, TqString("tok-new"));
    EXPECT_EQ(node.changes, std::vector<std::string>{"tok-new"});
}

TEST_F(TqRemoteObjectSecret, MaskOnDiskBindsTheDefault) {
    {
        SecretNode node(env.system());
        ASSERT_TRUE(node.setConfigValue("auth/token", TqJsonValue(TqString(kToken)), true, false));
    }
    ASSERT_EQ(tqtest::readText(env.userFile()).find(kToken), std::string::npos);
    SecretNode again(env.system());
    EXPECT_EQ(again.token, TqString());
    EXPECT_TRUE(again.changes.empty());
}

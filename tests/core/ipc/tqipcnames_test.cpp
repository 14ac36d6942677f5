/*
 * Pins the naming helpers that turn IPC addresses into shared-memory names: the byte hash and its
 * hex form, signal region names, RPC queue names, registry suffixes, and type identities derived
 * from signature text. The golden values make any change to these spellings fail a test. This
 * matters because separate processes must compute the same names to find the same regions.
 */
#include "core/ipc/tqipcnames.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using namespace tq::ipc;

TEST(TqIpcNames, ByteHashGoldenValues) {
    struct Case {
        std::string bytes;
        std::uint64_t hash;
    };
    // The empty input yields the starting value, so the first constant is the hash's initial
    // state.
    const Case cases[] = {
        {"", 0x14650fb0739d0383ULL},
        {"abc", 0xe16801510db89efdULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(byteHash(TqString(c.bytes)), c.hash) << c.bytes;
        EXPECT_EQ(byteHash(c.bytes.data(), c.bytes.size()), c.hash) << c.bytes;
    }
    // Bytes above 0x7f are hashed as unsigned values: "\xff" differs from a sign-extended step.
    std::uint64_t expected = (0x14650fb0739d0383ULL ^ 0xffULL) * 0x100000001b3ULL;
    EXPECT_EQ(byteHash(TqString("\xff")), expected);
}

// hashHex pads to sixteen digits, so every name built from it has a fixed length.
TEST(TqIpcNames, HashHexIsSixteenLowerCaseDigits) {
    EXPECT_EQ(hashHex(0), TqString("0000000000000000"));
    EXPECT_EQ(hashHex(0x1aULL), TqString("000000000000001a"));
    EXPECT_EQ(hashHex(0xe16801510db89efdULL), TqString("e16801510db89efd"));
}

TEST(TqIpcNames, ShmNameHashesTheJoinedAddress) {
    const TqString name = detail::make_shm_name("demo", "tunvpn/OrvexVpnAgent", "logLine");
    EXPECT_EQ(name, TqString("/tq_sig_") + hashHex(byteHash(TqString("demo|tunvpn/OrvexVpnAgent|logLine"))));
    // "/tq_sig_" is eight characters plus sixteen hex digits, which makes 24 in all.
    EXPECT_EQ(name.size(), 24u);
    // The channel name may itself hold "|" (queue names do) and is hashed as it is.
    EXPECT_EQ(detail::make_shm_name("demo", "obj", "__rpc__|100|connectWs"),
              TqString("/tq_sig_") + hashHex(byteHash(TqString("demo|obj|__rpc__|100|connectWs"))));
}

// Components are joined with "|", yet a component that itself holds "|" or a backslash must not
// collide with another address. Every pair of the names below must differ.
TEST(TqIpcNames, SeparatorInsideAComponentCannotAliasAnotherAddress) {
    struct Address {
        const char* domain;
        const char* object;
        const char* name;
    };
    const Address addresses[] = {
        {"x|y", "z", "w"}, {"x", "y|z", "w"}, {"x", "y", "z|w"}, {"x\\", "y", "z|w"}, {"x\\|y", "z", "w"},
    };
    std::vector<TqString> names;
    for (const Address& a : addresses)
        names.push_back(detail::make_shm_name(a.domain, a.object, a.name));
    for (std::size_t i = 0; i < names.size(); ++i)
        for (std::size_t j = i + 1; j < names.size(); ++j)
            EXPECT_NE(names[i], names[j]) << i << " vs " << j;
}

TEST(TqIpcNames, RemoteMethodQueueNamesCarryTheCapacity) {
    // The capacity is read from storage and written into the queue names, so a queue built with
    // another capacity gets another name.
    EXPECT_EQ(rpcQueueCapacityStorage_().load(), 100u);
    EXPECT_EQ(rpcRequestQueueName("connectWs"), TqString("__rpc__|100|connectWs"));
    EXPECT_EQ(rpcResponseQueueName("connectWs", 4242), TqString("__rpc_ret__|100|connectWs|4242"));
    EXPECT_EQ(rpcResponseQueueName("m", 7), TqString("__rpc_ret__|100|m|7"));
}

TEST(TqIpcNames, RegistrySuffix) {
    const std::string letters33(33, 'a');
    struct Case {
        std::string input;
        std::string expected;
    };
    // Bytes other than letters, digits, '-', '.' and '_' become "_". Outer underscores are then
    // stripped, and when nothing is left the result is "root".
    const Case cases[] = {
        {"", "root"},
        {"___", "root"},
        {"_demo_sys_", "demo_sys"},
        {"my sys/ns", "my_sys_ns"},
        {"caf\xc3\xa9", "caf"}, // both bytes of the accent become "_", then are stripped
        {"caf\xc3\xa9x", "caf__x"},
        {"A-z.0_9", "A-z.0_9"},
        {letters33, std::string(32, 'a') + "_" + hashHex(byteHash(TqString(letters33))).toStdString()},
        {"_" + std::string(32, 'b'), std::string(32, 'b')},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detail::sanitizeRegistrySuffix_(TqString(c.input)).toStdString(), c.expected) << c.input;
    EXPECT_EQ(detail::sanitizeRegistrySuffix_(TqString(letters33)).size(), 49u);
}

TEST(TqIpcNames, TypeIdentityAndNameTexts) {
    // A type identity is the hash of the function's signature text as the compiler spells it.
    // Argument order therefore changes the identity, as the last check shows.
    EXPECT_EQ(detail::type_id<TqString>(),
              byteHash(TqString("uint64_t tq::ipc::detail::type_id() [with Args = {TqString}; uint64_t = long "
                                "unsigned int]")));
    EXPECT_EQ(
        (detail::type_name<unsigned long, bool, TqString, bool>()),
        TqString("TqString tq::ipc::detail::type_name() [with Args = {long unsigned int, bool, TqString, bool}]"));
    EXPECT_EQ((detail::type_name<unsigned long, unsigned int, TqString>()),
              TqString("TqString tq::ipc::detail::type_name() [with Args = {long unsigned int, unsigned int, "
                       "TqString}]"));
    EXPECT_EQ((detail::type_id<int, int, int>()),
              byteHash(TqString("uint64_t tq::ipc::detail::type_id() [with Args = {int, int, int}; uint64_t = long "
                                "unsigned int]")));
    EXPECT_NE((detail::type_id<bool, TqString>()), (detail::type_id<TqString, bool>()));
}

// Eight threads make the first call for a type list that no other test uses, and all of them must
// get the same value.
TEST(TqIpcNames, TypeIdentityFirstUseIsThreadSafe) {
    std::vector<std::uint64_t> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = detail::type_id<TqString, TqString, TqString>(); });
    for (auto& t : threads)
        t.join();
    for (std::uint64_t id : seen)
        EXPECT_EQ(id, seen[0]);
}

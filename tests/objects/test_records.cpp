// A Link or an entity whose private record could not be made answers every operation with one
// code, aErrMemory, and says nothing else about itself.
#include "Entity.h"
#include "I2CClass.h"
#include "Link.h"
#include "SystemClass.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

using namespace Olvarin::Korvel;

namespace {
// Armed: the next allocation through the non-throwing operator new fails.
std::atomic<bool> failNextNothrowNew{false};
} // namespace

// The linker sends every call of the non-throwing operator new (the one the objects make their
// records with) to failingNothrowNew and gives the original the second name (-Wl,--wrap in
// CMakeLists.txt). Wrapped rather than replaced: the sanitizer runtimes define it themselves.
void* realNothrowNew(std::size_t size, const std::nothrow_t& tag) noexcept
    __asm__("__real__ZnwmRKSt9nothrow_t");
void* failingNothrowNew(std::size_t size, const std::nothrow_t& tag) noexcept
    __asm__("__wrap__ZnwmRKSt9nothrow_t");

// exchange(false) reads the flag and disarms it in one step, so an arming fails just one
// allocation even when other threads allocate. Every other call goes to the real operator new.
void* failingNothrowNew(std::size_t size, const std::nothrow_t& tag) noexcept {
    if (failNextNothrowNew.exchange(false))
        return nullptr;
    return realNothrowNew(size, tag);
}

namespace {

// Named operations, so a failing expectation reports which one failed.
typedef std::vector<std::pair<std::string, std::function<aErr()>>> Operations;

// Makes T with its record's allocation failing.
template <typename T, typename... Args> std::unique_ptr<T> withoutRecord(Args&&... args) {
    // make_unique allocates T itself with the throwing operator new, which is not wrapped. The
    // armed flag is therefore spent on the first nothrow allocation made inside T's constructor.
    failNextNothrowNew = true;
    auto object = std::make_unique<T>(std::forward<Args>(args)...);
    EXPECT_FALSE(failNextNothrowNew.load()) << "the record is made with the object";
    // Disarmed again even if the constructor never used it, so no later allocation fails by
    // accident.
    failNextNothrowNew = false;
    return object;
}

// A valid callback function to pass to the registration calls.
uint8_t noCallback(const aPacket*, void*) { return 0; }

// Every Link operation answers aErrMemory when the record is missing, including ones such as
// getModuleAddress that only report local state.
TEST(MissingRecord, EveryLinkOperationAnswersMemory) {
    // Only this Link lacks its record. other is a normal Link, used as the peer in
    // connectThroughLinkModule.
    auto link = withoutRecord<Link>("no record");
    Link other("other");
    linkSpec spec{};
    VeluneConfig config;
    uei request{};
    request.module = 4;
    // 7 is a sentinel: an output still at 7 was not touched, and one at 0 was cleared.
    uint8_t byte = 7, buffer[28] = {}, length = 1;
    size_t count = 7;
    uint32_t value = 7;
    Link::StreamStatusEntry entries[2];
    const Operations operations = {
        {"setLinkSpecifier", [&] { return link->setLinkSpecifier(spec); }},
        {"getLinkSpecifier", [&] { return link->getLinkSpecifier(&spec); }},
        {"setConfig", [&] { return link->setConfig(config); }},
        {"getConfig", [&] { return link->getConfig(&config); }},
        {"connect", [&] { return link->connect(); }},
        {"discoverAndConnect", [&] { return link->discoverAndConnect(TCPIP, 1); }},
        {"connectThroughLinkModule", [&] { return link->connectThroughLinkModule(other); }},
        {"disconnect", [&] { return link->disconnect(); }},
        {"reset", [&] { return link->reset(); }},
        {"getModuleAddress", [&] { return link->getModuleAddress(&byte); }},
        {"sendPacket", [&] { return link->sendPacket(4, 23, 1, buffer); }},
        {"receivePacket", [&] { return link->receivePacket(4, buffer, &length, buffer); }},
        {"sendUEI", [&] { return link->sendUEI(request); }},
        {"sendUEI with subindex", [&] { return link->sendUEI(request, 1); }},
        {"receiveUEI", [&] { return link->receiveUEI(4, 3, 8, 0, &request); }},
        {"dropMatchingUEIPackets", [&] { return link->dropMatchingUEIPackets(4, 3, 8, 0); }},
        {"storeSlotCapacity", [&] { return link->storeSlotCapacity(4, 0, 0, &count); }},
        {"storeSlotSize", [&] { return link->storeSlotSize(4, 0, 0, &count); }},
        {"loadStoreSlot", [&] { return link->loadStoreSlot(4, 0, 0, buffer, 1); }},
        {"unloadStoreSlot", [&] { return link->unloadStoreSlot(4, 0, 0, buffer, 1, &count); }},
        {"getFactoryData", [&] { return link->getFactoryData(4, 1, buffer, 28, &count); }},
        {"setFactoryData", [&] { return link->setFactoryData(4, 1, buffer, 1); }},
        {"enablePacketLog", [&] { return link->enablePacketLog("/dev/null"); }},
        {"disablePacketLog", [&] { return link->disablePacketLog(); }},
        {"registerStreamCallback",
         [&] { return link->registerStreamCallback(4, 3, 5, 1, true, noCallback, nullptr); }},
        {"enableStream", [&] { return link->enableStream(4, 3, 5, 1, false); }},
        {"isLinkStreaming", [&] { return link->isLinkStreaming(4, &byte); }},
        {"getStreamValue", [&] { return link->getStreamValue(4, 3, 5, 1, 0, &value); }},
        {"getStreamStatus",
         [&] { return link->getStreamStatus(4, 3, 5, 1, 0, entries, 2, &count); }},
    };
    // Sentinels are reset before each operation, so a clearing done by one operation is not
    // credited to the next.
    for (const auto& [name, operation] : operations) {
        byte = 7;
        count = 7;
        value = 7;
        EXPECT_EQ(operation(), aErrMemory) << name;
        // Of the byte outputs, only getModuleAddress and isLinkStreaming clear theirs, and value
        // is cleared only by getStreamValue.
        EXPECT_EQ(byte, name == "getModuleAddress" || name == "isLinkStreaming" ? 0 : 7)
            << name << ": outputs are cleared first";
        EXPECT_EQ(value, name == "getStreamValue" ? 0u : 7u) << name;
    }
    // Without a record the Link has an empty name, is not connected and reports linkStatusError.
    EXPECT_STREQ(link->getName(), "");
    EXPECT_FALSE(link->isConnected());
    EXPECT_EQ(link->getStatus(), linkStatusError);
    EXPECT_EQ(link->getConfig(nullptr), aErrParam) << "a null output is still the caller's error";
    EXPECT_EQ(other.connectThroughLinkModule(*link), aErrInitialization)
        << "a Link without record holds no engine link";
}

// The same holds for the entity classes: the base class, SystemClass and I2CClass, each including
// its init.
TEST(MissingRecord, EveryEntityOperationAnswersMemory) {
    // Each class gets its own instance without a record. module is an ordinary Module that is
    // never connected.
    auto entity = withoutRecord<EntityClass>();
    auto system = withoutRecord<SystemClass>();
    auto i2c = withoutRecord<I2CClass>();
    Module module(4);
    uint8_t v8 = 7, buffer[28] = {}, length = 1;
    uint16_t v16 = 7;
    uint32_t v32 = 7;
    size_t count = 7;
    Link::StreamStatusEntry entries[2];
    const Operations operations = {
        {"init", [&] { return entity->init(&module, 3, 0); }},
        {"getUEI8", [&] { return entity->getUEI8(8, &v8); }},
        {"getUEI16", [&] { return entity->getUEI16(8, &v16); }},
        {"getUEI32", [&] { return entity->getUEI32(8, &v32); }},
        {"getUEI8 with subindex", [&] { return entity->getUEI8(8, 1, &v8); }},
        {"getUEI16 with subindex", [&] { return entity->getUEI16(8, 1, &v16); }},
        {"getUEI32 with subindex", [&] { return entity->getUEI32(8, 1, &v32); }},
        {"setUEI8", [&] { return entity->setUEI8(8, 1); }},
        {"setUEI16", [&] { return entity->setUEI16(8, 1); }},
        {"setUEI32", [&] { return entity->setUEI32(8, 1); }},
        {"setUEI8 with subindex", [&] { return entity->setUEI8(8, 1, 1); }},
        {"setUEI16 with subindex", [&] { return entity->setUEI16(8, 1, 1); }},
        {"setUEI32 with subindex", [&] { return entity->setUEI32(8, 1, 1); }},
        {"callUEI", [&] { return entity->callUEI(8); }},
        {"setUEIBytes", [&] { return entity->setUEIBytes(8, buffer, 1); }},
        {"getUEIBytes", [&] { return entity->getUEIBytes(8, buffer, 28, &count); }},
        {"awaitUEI32Val", [&] { return entity->awaitUEI32Val(8, &v32); }},
        {"drainUEI", [&] { return entity->drainUEI(8); }},
        {"sendPacket", [&] { return entity->sendPacket(23, 1, buffer); }},
        {"receivePacket", [&] { return entity->receivePacket(buffer, &length, buffer); }},
        {"setStreamEnabled", [&] { return entity->setStreamEnabled(true); }},
        {"registerOptionCallback",
         [&] { return entity->registerOptionCallback(5, true, noCallback, nullptr); }},
        {"getStreamStatus", [&] { return entity->getStreamStatus(entries, 2, &count); }},
        {"SystemClass::init", [&] { return system->init(&module, 0); }},
        {"SystemClass::getModel", [&] { return system->getModel(&v8); }},
        {"I2CClass::init", [&] { return i2c->init(&module, 0); }},
        {"I2CClass::write", [&] { return i2c->write(0x20, 1, buffer); }},
    };
    // Only v8 and v32 are reset and checked; v16 and count are passed in but not compared.
    for (const auto& [name, operation] : operations) {
        v8 = 7;
        v32 = 7;
        EXPECT_EQ(operation(), aErrMemory) << name;
        // find(...) == 0 matches both the plain and the subindex variants of getUEI8, and likewise
        // of getUEI32 below.
        EXPECT_EQ(v8, name.find("getUEI8") == 0 || name == "SystemClass::getModel" ? 0 : 7)
            << name << ": outputs are cleared first";
        EXPECT_EQ(v32, name.find("getUEI32") == 0 || name == "awaitUEI32Val" ? 0u : 7u) << name;
    }
    // Without a record getIndex answers 0.
    EXPECT_EQ(entity->getIndex(), 0);
    EXPECT_EQ(entity->getUEI8(8, nullptr), aErrParam)
        << "a null output is still the caller's error";
}

} // namespace

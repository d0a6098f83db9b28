// Firmware acquisition: build lists from the server and the store, downloads into the store,
// and the device's feature token.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>
#include <thread>

#include "Log.h"
#include "Updater.h"
#include "base64.h"
#include "path.h"

namespace {

using Level = UpdaterDisplayInterface::Level;
constexpr auto kSpinnerStep = std::chrono::milliseconds(100);
const char* const kSpinnerLabel = "Downloading";

uint32_t decimalOrZero(const std::string& text) {
    uint32_t value = 0;
    if (!store::parseBuild(text, &value)) {
        Log::log(DEBUG_Updater, "Error: Could not convert %s to int.\n", text.c_str());
        return 0;
    }
    return value;
}

struct FreeDeleter {
    void operator()(unsigned char* p) const { free(p); }
};

// The decoded image is a BIRD file that loads and, when its info block names a build, the
// build that was asked for: anything else must not replace a stored build. False after
// showing why.
bool _usableImage(UpdaterDisplayInterface& display, const unsigned char* bytes,
                  unsigned long length, uint32_t requested) {
    BirdFile check;
    if (!BirdFile::VerifyHeader(bytes, length) || !check.LoadData(bytes, length)) {
        Log::log(DEBUG_APP, "Download_Firmware: the server's answer is not a BIRD file\n");
        display.message(Level::ERROR, "Failed to retrieve a valid BIRD file");
        return false;
    }
    const uint32_t build = check.GetBuild();
    if (build != 0 && build != requested) {
        display.message(Level::ERROR, "Server sent build %u instead of build %u", build, requested);
        return false;
    }
    return true;
}

// The build text as a number (0 for an empty text) and a non-zero serial number; false after
// showing which is wrong.
bool _download_arguments(UpdaterDisplayInterface& display, uint32_t serial,
                         const std::string& build, uint32_t* requested) {
    *requested = 0;
    if (!build.empty() && !store::parseBuild(build, requested)) {
        display.message(Level::ERROR, "Build number '%s' must be an number", build.c_str());
        return false;
    }
    if (serial == 0) {
        display.message(Level::ERROR, "Serial Number must be non-zero");
        return false;
    }
    return true;
}

// Says why a request failed when it ran out of time.
void _tell_time_out(UpdaterDisplayInterface& display, bool timedOut, long seconds) {
    if (timedOut)
        display.message(Level::ERROR, "No complete answer from the server within %ld seconds",
                        seconds);
}

// The server answers a ping; otherwise "Server request failed for URL" and false.
bool _server_answers(UpdaterDisplayInterface& display, const char* url) {
    bool late = false;
    if (UpdateServerRequest::ping(url, &late))
        return true;
    display.message(Level::ERROR, "Server request failed for %s", url);
    _tell_time_out(display, late, UpdateServerRequest::ANSWER_SECONDS);
    return false;
}

// The device's folder in the store, made when it is not there yet; false after showing why.
bool _device_folder(UpdaterDisplayInterface& display, UpdaterStore& store, uint32_t serial,
                    UpdaterStoreItem* device) {
    if (store.FindDevice(serial, device))
        return true;
    Log::log(DEBUG_APP, "Could not find device in our update history.\n");
    try {
        *device = store.AddDevice(serial);
        return true;
    } catch (const std::runtime_error&) {
        display.message(Level::ERROR, "Could not create directory for storing BIRD file");
        return false;
    }
}

// Runs the request on a worker thread while the spinner turns, and joins it. The worker owns
// nothing the calling thread touches until the future says it is done.
bool _fetch_with_spinner(UpdaterDisplayInterface& display, const std::function<bool()>& request) {
    std::promise<bool> done;
    std::future<bool> result = done.get_future();
    std::thread worker([&] {
        bool ok = false;
        try {
            ok = request();
        } catch (...) {
            ok = false;
        }
        done.set_value(ok);
    });
    display.update_spinner(true, kSpinnerLabel);
    while (result.wait_for(kSpinnerStep) != std::future_status::ready)
        display.update_spinner(true, kSpinnerLabel);
    display.update_spinner(false, kSpinnerLabel);
    const bool fetched = result.get();
    worker.join();
    return fetched;
}

using Image = std::unique_ptr<unsigned char, FreeDeleter>;

// The BIRD file of the requested build carried in the server's Base64 text; none after
// showing why there is none.
Image _decoded_image(UpdaterDisplayInterface& display, const std::string& data, uint32_t requested,
                     unsigned long* length) {
    *length = 0;
    if (data.empty()) {
        display.message(Level::ERROR, "Failed to retrieve a valid BIRD file");
        return nullptr;
    }
    Image image(base64_decode(data.data(), data.size(), length));
    if (!image) {
        Log::log(DEBUG_APP, "Download_Firmware: the server's answer is not a BIRD file\n");
        display.message(Level::ERROR, "Failed to retrieve a valid BIRD file");
        return nullptr;
    }
    if (!_usableImage(display, image.get(), *length, requested))
        return nullptr;
    return image;
}

// Writes the image into the device's folder and records it as the latest download; false
// after showing why nothing was recorded.
bool _store_image(UpdaterDisplayInterface& display, UpdaterStoreItem& device,
                  const std::string& fileName, const Image& image, unsigned long length) {
    StoreFolderLock lock(device.Path());
    // Read the attributes again under the lock: another process may have changed them since.
    // An attribute file that cannot be read whole stops the download before anything is
    // written: it must not be replaced by one that lacks its keys.
    const std::string settings =
        BuildPath(device.Path().c_str(), KeyValueStore::DEFAULT_FILENAME, nullptr);
    (void)device.RemoveStaleTemporaries();
    KeyValueStore attributes(settings.c_str());
    if (attributes.Unreadable()) {
        display.message(Level::ERROR, "Failed to read attributes file %s", settings.c_str());
        return false;
    }
    aErr e = device.WriteFile(fileName.c_str(), image.get(), length);
    if (e != aErrNone) {
        display.message(Level::ERROR, "Failed to write file with %d", static_cast<int>(e));
        return false;
    }
    store::recordLatest(attributes, store::Latest::DOWNLOAD, fileName);
    if (!attributes.Save()) {
        display.message(Level::ERROR, "Failed to record the download in %s", settings.c_str());
        return false;
    }
    device.attributes = attributes;
    return true;
}

} // namespace

std::unique_ptr<UpdaterStore> Updater::_createUpdaterStore(UpdaterDisplayInterface& display,
                                                           const std::string& directory,
                                                           const char* caller) {
    try {
        return std::make_unique<UpdaterStore>(directory.c_str());
    } catch (const std::runtime_error& e) {
        display.message(Level::ERROR, "Failed to Create UpdaterStore in: %s - Exception: %s",
                        caller, e.what());
        return nullptr;
    }
}

bool Updater::_validBuild(uint32_t serial, uint32_t build, const char* serverUrl, bool* timedOut) {
    BuildList builds;
    if (!UpdateServerRequest::GetBuildList(serial, builds, serverUrl, timedOut))
        return false;
    for (const auto& entry : builds)
        if (decimalOrZero(entry.first) == build)
            return true;
    return false;
}

uint32_t Updater::Download_Firmware(uint32_t serial, const std::string& build, bool override,
                                    bool noCal) {
    const char* url = _serverUrl.c_str();
    uint32_t requested = 0;
    if (!_download_arguments(_display, serial, build, &requested) ||
        !_server_answers(_display, url))
        return 0;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(_display, _storeDirectory, "Download_Firmware");
    UpdaterStoreItem device;
    if (!store || !_device_folder(_display, *store, serial, &device))
        return 0;

    std::string latestBuild, latestVersion;
    bool late = false;
    if (!UpdateServerRequest::QueryBuild(serial, latestBuild, latestVersion, url, &late)) {
        _display.message(Level::ERROR, "No build information for device");
        _tell_time_out(_display, late, UpdateServerRequest::ANSWER_SECONDS);
        return 0;
    }
    const uint32_t number = requested != 0 ? requested : decimalOrZero(latestBuild);
    _display.message(Level::INFO, "Retrieving build %u", number);
    if (override) {
        _display.message(Level::INFO, "Override specified, skipping validation of build %u",
                         number);
    } else {
        _display.message(Level::INFO, "Validating build %u with server", number);
        if (!_validBuild(serial, number, url, &late)) {
            _display.message(Level::ERROR, "No valid build %u", number);
            _tell_time_out(_display, late, UpdateServerRequest::ANSWER_SECONDS);
            return 0;
        }
        _display.message(Level::INFO, "Build %u is valid", number);
    }

    // The version sent is the latest build's, also when another build was asked for.
    const std::string buildText = std::to_string(number);
    std::string data;
    if (!_fetch_with_spinner(_display, [&] {
            return UpdateServerRequest::GetBuild(serial, latestVersion.c_str(), buildText.c_str(),
                                                 data, url, noCal, &late);
        })) {
        _display.message(Level::ERROR, "Download failed");
        _tell_time_out(_display, late, UpdateServerRequest::IMAGE_SECONDS);
    }
    unsigned long length = 0;
    Image image = _decoded_image(_display, data, number, &length);
    if (!image || !_store_image(_display, device, store::birdFileName(number), image, length))
        return 0;
    return number;
}

uint32_t Updater::Download_Firmware(const Fingerprint& fingerprint, const std::string& build,
                                    bool override) {
    uint32_t number = decimalOrZero(build);
    unsigned serial = 0, recommended = 0;
    const unsigned words[4] = {fingerprint.words[0], fingerprint.words[1], fingerprint.words[2],
                               fingerprint.words[3]};
    bool late = false;
    if (!UpdateServerRequest::GetRecoveryInfo(words, &serial, &recommended, _serverUrl.c_str(),
                                              &late)) {
        _display.message(Level::ERROR,
                         "Failed to retrieve recovery information from Olvarin update server");
        _tell_time_out(_display, late, UpdateServerRequest::ANSWER_SECONDS);
        return 0;
    }
    if (number == 0)
        number = recommended;
    return Download_Firmware(serial, std::to_string(number), override, false);
}

BuildList Updater::Get_BuildList(uint32_t serial) {
    BuildList builds;
    bool late = false;
    if (!_askServer("Failed to retrieve builds for %08X", serial, [&](const char* url) {
            return UpdateServerRequest::GetBuildList(serial, builds, url, &late);
        })) {
        _tell_time_out(_display, late, UpdateServerRequest::ANSWER_SECONDS);
        builds.clear();
    }
    return builds;
}

std::string Updater::Get_JWT(uint32_t serial) {
    std::string token;
    bool late = false;
    if (!_askServer("Failed to retrieve jwt for %08X", serial, [&](const char* url) {
            return UpdateServerRequest::GetDeviceJWT(serial, token, url, &late);
        })) {
        _tell_time_out(_display, late, UpdateServerRequest::ANSWER_SECONDS);
        token.clear();
    }
    return token;
}

bool Updater::_askServer(const char* failure, uint32_t serial,
                         const std::function<bool(const char*)>& request) {
    const char* url = _serverUrl.c_str();
    if (!_server_answers(_display, url))
        return false;
    if (!request(url)) {
        _display.message(Level::ERROR, failure, serial);
        return false;
    }
    return true;
}

BuildList Updater::Get_BuildListLocal(uint32_t serial) {
    BuildList builds;
    std::unique_ptr<UpdaterStore> store =
        _createUpdaterStore(_display, _storeDirectory, "Get_BuildListLocal");
    if (!store)
        return builds;
    std::vector<UpdaterStoreItem> items;
    (void)store->FindLocalBuilds(serial, items);
    for (const UpdaterStoreItem& item : items) {
        const std::string& name = item.Name();
        std::string version;
        const std::string path = item.Path();
        if (item.IsValid() && BirdFile::VerifyFile(path.c_str())) {
            // Only the info block is read: the listing never holds a whole image.
            version = BirdFile::ReadVersion(path.c_str());
            if (!version.empty())
                Log::log(DEBUG_Updater, "Found VERSION in birdfile: %s - Version: \n",
                         path.c_str());
        } else {
            Log::log(DEBUG_Updater, "Could NOT file VERSION in birdfile: %s\n", path.c_str());
        }
        builds.emplace(store::buildText(name), version);
    }
    return builds;
}

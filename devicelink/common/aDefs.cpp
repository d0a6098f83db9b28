#include "aDefs.h"

#include <cstddef>

namespace {

struct ModelName {
    uint32_t model;
    const char* name;
};

// A firmware image names its model in a 16-character field, and the updater accepts an image
// whose field begins with the module's model name: every name fits the field, and none begins
// another.
constexpr ModelName kModelNames[] = {
    {4, "Korvel Hub 4"},     {5, "Korvel Hub 8"},     {13, "Korvel Hub 16"},
    {14, "Korvel Switch 2"}, {15, "Korvel Switch 4"}, {16, "Korvel Switch 8"},
    {17, "Korvel DIO 16"},   {18, "Korvel DIO 32"},   {19, "Korvel AIO 8"},
    {20, "Korvel Relay 4"},  {21, "Korvel Relay 8"},  {22, "Korvel Meter 1"},
    {23, "Korvel Meter 4"},  {24, "Korvel Load 1"},   {25, "Korvel Load 2"},
    {26, "Korvel Router"},
};
static_assert(sizeof(kModelNames) / sizeof(kModelNames[0]) == 16, "sixteen named models");

constexpr size_t kModelFieldSize = 16;

constexpr bool sEveryNameFits() {
    for (const auto& entry : kModelNames) {
        size_t length = 0;
        while (entry.name[length] != '\0')
            ++length;
        if (length > kModelFieldSize)
            return false;
    }
    return true;
}
static_assert(sEveryNameFits(), "a model name longer than the image's model field");

} // namespace

const char* aDefs_GetModelName(uint32_t model) {
    for (const auto& entry : kModelNames) {
        if (entry.model == model)
            return entry.name;
    }
    return "Unknown";
}

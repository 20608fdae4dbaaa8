// The records registered with the host, byte by byte, as the host reads
// them: at fixed offsets (32-bit layout, shifted by the pointer growth).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Plugin.h"

namespace {

// The pointer growth; every offset below that follows the Function pointer adds it, and offsets in
// the event record do not.
constexpr std::size_t P = QlxPointerGrowth;

// The expected type code, count and name of one parameter record.
struct ParamSpec {
    int32_t type;
    int32_t count;
    const char* name;
};

struct FunctionSpec {
    const char* name;
    const char* description;
    std::vector<ParamSpec> inputs;
    // For example, Move Motor declares 0 outputs, yet its first output slot still holds the dummy
    // record.
    std::vector<ParamSpec> outputs;  // beyond outputCount: the record 0 a host still finds
    int32_t outputCount;
    // For example, Move Motor: double 8 + bool 4 + text pointer 4 + P = 16 + P.
    std::size_t inputBytes;   // input buffer size (32-bit layout, + P per text pointer)
    // For example, Motor Info: 4 + 10 + 64 + 2·8 + 2·8 = 110.
    std::size_t outputBytes;  // output buffer size of the declared outputs
};

// Shared specs, with names spelled exactly as the library registers them, "Succes" included.
const ParamSpec Name{QlxString, 1, "MotorName"};
const ParamSpec Succes{QlxBool, 1, "Succes"};
const ParamSpec Dummy{QlxDouble, 1, "dummy"};

// Indexed by f against PluginFunctions, so the order here must be the registration order.
const std::vector<FunctionSpec> Expected = {
    {"Motor Info", "Get motors count, or motor info", {{QlxI32, 1, "MotorIndex"}},
     {{QlxU32, 1, "Count"}, {QlxChar, 10, "Name"}, {QlxChar, 64, "Type"}, {QlxDouble, 2, "Position, Zero"},
      {QlxDouble, 2, "Speed Min/Max"}},
     5, 4, 110},
    {"Setup Motor", "Open window for setup motor", {Name}, {Succes}, 1, 4 + P, 4},
    {"Motor Is Running", "Motor is connected (Status=-1|0) or running (Status=1)", {Name}, {{QlxI32, 1, "Status"}},
     1, 4 + P, 4},
    {"Motor Position", "Return position of selected motor.", {Name}, {{QlxDouble, 1, "Position"}}, 1, 4 + P, 8},
    {"Move Motor", "Moves selected motor", {{QlxDouble, 1, "Destination"}, {QlxBool, 1, "Relative"}, Name}, {Dummy},
     0, 16 + P, 0},
    {"Move2Motor", "Moves selected motor",
     {{QlxDouble, 1, "Destination"}, {QlxBool, 1, "Relative"}, {QlxChar, 64, "MotorName"}}, {Dummy}, 0, 76, 0},
    {"QuickMoveMotor", "Moves selected motor specified speed",
     {{QlxDouble, 1, "Destination"}, {QlxBool, 1, "Relative"}, {QlxU32, 1, "Speed"}, {QlxChar, 64, "MotorName"}},
     {Dummy}, 0, 80, 0},
    {"Stop Motor", "Stops selected motor", {Name}, {Dummy}, 0, 4 + P, 0},
    {"Set Zero", "Set actual position of motor as zero", {Name}, {Succes}, 1, 4 + P, 4},
    {"Release Motor", "Unplug supply of motor", {Name}, {Succes}, 1, 4 + P, 4},
    {"ResetMotor", "Reset motor position", {Name}, {Succes}, 1, 4 + P, 4},
};

// memcpy reads fields at unaligned offsets without undefined behaviour, in the machine's byte
// order.
int32_t i32At(const unsigned char* bytes, std::size_t offset) {
    int32_t v;
    std::memcpy(&v, bytes + offset, 4);
    return v;
}

// A text field: the text, then zeros to the field's end.
void expectField(const unsigned char* bytes, std::size_t offset, std::size_t width, const std::string& text,
                 const std::string& what) {
    // The text must be shorter than the field, which leaves at least one terminating zero byte.
    ASSERT_LT(text.size(), width) << what;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + offset), text.size()), text) << what;
    for (std::size_t i = text.size(); i < width; ++i) ASSERT_EQ(bytes[offset + i], 0) << what << " byte " << i;
}

void expectZero(const unsigned char* bytes, std::size_t offset, std::size_t size, const std::string& what) {
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[offset + i], 0) << what << " byte " << i;
}

// A parameter record at offset: type, count, name, and an empty description.
void expectParam(const unsigned char* bytes, std::size_t offset, const ParamSpec& p, const std::string& what) {
    EXPECT_EQ(i32At(bytes, offset), p.type) << what;
    EXPECT_EQ(i32At(bytes, offset + 4), p.count) << what;
    expectField(bytes, offset + 8, 64, p.name, what + " name");
    expectZero(bytes, offset + 72, 64, what + " description");
}

TEST(PluginRecords, SizesAreThoseOfTheHost) {
    EXPECT_EQ(sizeof(QlxParamDescriptor), 136u);
    EXPECT_EQ(sizeof(QlxEventDescriptor), 192u);
    EXPECT_EQ(sizeof(QlxFuncDescriptor), 2392u + P);
    if (sizeof(void*) == 4) {
        EXPECT_EQ(sizeof(QlxFuncDescriptor), 2392u);
        // Checked only with 32-bit pointers, where the table's layout needs no growth.
        EXPECT_EQ(offsetof(QlxPluginApi, Subscribe), 0x78u);
    }
}

TEST(PluginRecords, EveryFunctionDescriptorByteByByte) {
    ASSERT_EQ(Expected.size(), static_cast<std::size_t>(PluginFunctionCount));
    for (int f = 0; f < PluginFunctionCount; ++f) {
        const FunctionSpec& spec = Expected[f];
        SCOPED_TRACE(spec.name);
        const auto* bytes = reinterpret_cast<const unsigned char*>(&PluginFunctions[f]);

        // A reference cannot bind to a member of a packed record, so the pointer is copied out by
        // value.
        const QlxPluginFunction wrapper = PluginFunctions[f].Function;  // packed: no reference to it
        EXPECT_NE(wrapper, nullptr);
        // The counts follow the function pointer, which takes 4 + P bytes.
        EXPECT_EQ(i32At(bytes, 4 + P), static_cast<int32_t>(spec.inputs.size()));
        EXPECT_EQ(i32At(bytes, 8 + P), spec.outputCount);

        for (std::size_t i = 0; i < 8; ++i) {
            // Eight input slots of 136 bytes follow the counts; for example, slot 2 starts at 12 +
            // P + 272 = 284 + P. Unused slots must be entirely zero.
            const std::size_t at = 12 + P + 136 * i;
            if (i < spec.inputs.size())
                expectParam(bytes, at, spec.inputs[i], "input " + std::to_string(i));
            else
                expectZero(bytes, at, 136, "input " + std::to_string(i));
        }
        for (std::size_t i = 0; i < 8; ++i) {
            // Outputs start right after the inputs: 12 + 8·136 = 1100.
            const std::size_t at = 1100 + P + 136 * i;
            if (i < spec.outputs.size())
                expectParam(bytes, at, spec.outputs[i], "output " + std::to_string(i));
            else
                expectZero(bytes, at, 136, "output " + std::to_string(i));
        }
        // The text fields follow the output slots: 1100 + 8·136 = 2188, then +32, +32 and +128
        // reach the 12 reserved bytes at 2380, ending at 2392 + P.
        expectField(bytes, 2188 + P, 32, "Kelvane", "PluginName");
        expectField(bytes, 2220 + P, 32, spec.name, "FunctionName");
        expectField(bytes, 2252 + P, 128, spec.description, "FunctionDescription");
        expectZero(bytes, 2380 + P, 12, "Reserved");
        EXPECT_EQ(2380 + P + 12, sizeof(QlxFuncDescriptor));
    }
}

// A host sizes the buffers from the descriptors; those sizes are the
// layouts the wrappers read and write.
TEST(PluginRecords, BufferSizesFollowFromTheDescriptors) {
    for (int f = 0; f < PluginFunctionCount; ++f) {
        const QlxFuncDescriptor& d = PluginFunctions[f];
        SCOPED_TRACE(d.FunctionName);
        std::size_t in = 0, out = 0;
        // Only the first InputCount and OutputCount records are summed, so the dummy output of a
        // 0-output function adds nothing.
        for (int i = 0; i < d.InputCount; ++i) in += QlxParamSize(d.Inputs[i].ParamType) * d.Inputs[i].ParamCount;
        for (int i = 0; i < d.OutputCount; ++i) out += QlxParamSize(d.Outputs[i].ParamType) * d.Outputs[i].ParamCount;
        EXPECT_EQ(in, Expected[f].inputBytes);
        EXPECT_EQ(out, Expected[f].outputBytes);
    }
}

TEST(PluginRecords, MotorStoppedEvent) {
    // The event record holds no pointers, so its offsets are fixed: 32 + 32 + 128 = 192 bytes.
    const auto* bytes = reinterpret_cast<const unsigned char*>(&MotorStoppedEvent);
    expectField(bytes, 0, 32, "Kelvane", "PluginName");
    expectField(bytes, 32, 32, "Motor Stopped", "EventName");
    expectField(bytes, 64, 128, "One of motors has been stopped", "EventDescription");
}

TEST(PluginRecords, ParamTypeCodes) {
    const struct {
        int32_t code;
        const char* name;
        std::size_t size;
    } types[] = {{0, "bool", 4},  {1, "char", 1},  {2, "uchar", 1},  {3, "byte", 1},
                 {4, "i16", 2},   {5, "u16", 2},   {6, "i32", 4},    {7, "u32", 4},
                 {8, "float", 4}, {9, "double", 8}, {10, "string", 4 + P}, {11, "uknown", 0}};
    for (const auto& t : types) {
        EXPECT_STREQ(QlxParamTypeName(t.code), t.name) << t.code;
        EXPECT_EQ(QlxParamSize(t.code), t.size) << t.code;
    }
}

}  // namespace

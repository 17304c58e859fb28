// The document model: lists, lookups, declarations, checks, copies, removal
// and error reporting.
#include <pelxamesh/pelxamesh.h>

#include "model/parse_state.h"
#include "test_util.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Data = PelxaMesh::Data;
using Field = PelxaMesh::Field;
using Location = PelxaMesh::Location;
using testutil::dup;
using testutil::ErrorCapture;

// Type acceptance: for each element type, the masks that find it.
struct AcceptCase {
    int type;
    int acceptedMask;  // union of the single-bit masks that accept the type
};

void PrintTo(const AcceptCase& c, std::ostream* os)
{
    *os << "type " << c.type;
}

class TypeAcceptance : public ::testing::TestWithParam<AcceptCase> {};

// An array and a field of the given type are looked up with each single-bit mask. In the order 0,
// then 1 and 7, then 2, 3, 4, 5, each type is accepted by one mask fewer, losing the lowest bit;
// types 6, 8 and -1 are accepted by none.
TEST_P(TypeAcceptance, FindDataAndFindFieldAgreeWithTheTable)
{
    const AcceptCase& c = GetParam();
    PelxaMesh mesh;
    Location* nodes = mesh.setNElements("Nodes", 2);
    // The write-function constructor keeps every type code as given.
    Data* d = new Data("V", nodes, c.type, 1, (Data::WriteFunc) nullptr, nullptr);
    mesh.insert(d);
    mesh.insert(new Field("F", 1, c.type, PelxaMesh::Linear, d));
    // Bits 0 to 5 give the masks 0x01 to 0x20; 0x3f is all of them.
    for (int bit = 0; bit < 6; ++bit) {
        int mask = 1 << bit;
        bool expected = (c.acceptedMask & mask) != 0;
        EXPECT_EQ(mesh.findData("Nodes", mask, 1, nullptr) != nullptr, expected) << "mask " << mask;
        EXPECT_EQ(mesh.findField(mask, 1, nullptr) != nullptr, expected) << "mask " << mask;
    }
    // A mask of 0 accepts no type, and a field of dimension 1 is not found when dimension 2 is
    // asked for.
    EXPECT_EQ(mesh.findData("Nodes", 0, 1, nullptr), nullptr);
    EXPECT_EQ(mesh.findField(0x3f, 2, nullptr), nullptr);  // dim differs
}

INSTANTIATE_TEST_SUITE_P(Table, TypeAcceptance,
                         ::testing::Values(AcceptCase{0, 0x3f}, AcceptCase{1, 0x3e}, AcceptCase{7, 0x3e},
                                           AcceptCase{2, 0x3c}, AcceptCase{3, 0x38}, AcceptCase{4, 0x30},
                                           AcceptCase{5, 0x20}, AcceptCase{6, 0x00}, AcceptCase{8, 0x00},
                                           AcceptCase{-1, 0x00}));

// Location names must match exactly, while data and field names must match whole but with case
// ignored. A null name takes the first array or field, in insertion order, that fits the mask and
// dimension.
TEST(Find, NamesAndOrder)
{
    PelxaMesh mesh;
    Location* nodes = mesh.setNElements("Nodes", 3);
    // A second location whose name differs only in case, so the lookups can show they tell the two
    // apart.
    mesh.setNElements("nodes", 3);
    Data* unnamed = new Data(nullptr, nodes, ZnPrimType::FLOAT32, 1);
    Data* temp = new Data("Temperature", nodes, ZnPrimType::INT32, 1);
    Data* dbl = new Data("Pressure", nodes, ZnPrimType::FLOAT64, 1);
    for (Data* d : {unnamed, temp, dbl}) mesh.insert(d);
    EXPECT_EQ(mesh.findLocation("Nodes"), nodes);
    EXPECT_NE(mesh.findLocation("nodes"), nodes);  // locations match case-sensitively
    EXPECT_EQ(mesh.findLocation("Lattice"), nullptr);
    EXPECT_EQ(mesh.findLocation(nullptr), nullptr);
    EXPECT_EQ(mesh.findData("Nodes", 0x3f, 1, nullptr), unnamed);         // first, named or not
    EXPECT_EQ(mesh.findData("Nodes", 0x08, 1, "TEMPERATURE"), temp);       // case ignored
    EXPECT_EQ(mesh.findData("Nodes", 0x08, 1, "Pressure"), nullptr);      // double does not fit a float
    EXPECT_EQ(mesh.findData("Nodes", 0x10, 1, "pressure"), dbl);
    EXPECT_EQ(mesh.findData("Nodes", 0x08, 1, "Temp"), nullptr);          // whole names only
    EXPECT_EQ(mesh.findData("nodes", 0x3f, 1, nullptr), nullptr);

    mesh.insert(new Field("Speed", 1, ZnPrimType::INT32, PelxaMesh::Linear, temp));
    mesh.insert(new Field(nullptr, 1, ZnPrimType::FLOAT32, PelxaMesh::Linear, temp));
    EXPECT_NE(mesh.findField(0x08, 1, "sPEED"), nullptr);
    EXPECT_EQ(mesh.findField(0x08, 1, "Spee"), nullptr);
    // Speed was inserted first, so the unnamed lookup returns it even though the unnamed field
    // also fits.
    EXPECT_EQ(mesh.findField(0x08, 1, nullptr), mesh.fieldList[0]);
    mesh.insert(new Field("Big", 1, ZnPrimType::FLOAT64, PelxaMesh::Linear, temp));
    // Big matches by name, but its type is not accepted by mask 0x08.
    EXPECT_EQ(mesh.findField(0x08, 1, "big"), nullptr);
}

// Both declarations stay in the list. A lookup by the reference "@1" returns the later one, and an
// unknown or null reference gives null.
TEST(Find, ByReferenceTheLastDeclarationWins)
{
    PelxaMesh mesh;
    mesh.setNElements("Nodes", 1);
    mesh.createData(dup("A"), (char*)"Nodes", 2, 1, dup("@1"), nullptr, 0);
    mesh.createData(dup("B"), (char*)"Nodes", 2, 1, dup("@1"), nullptr, 0);
    ASSERT_EQ(mesh.dataList.size(), 2);
    EXPECT_STREQ(mesh.findData("@1")->name(), "B");
    EXPECT_EQ(mesh.findData("@2"), nullptr);
    EXPECT_EQ(mesh.findData((const char*)nullptr), nullptr);
}

// A complex declaration becomes an array of float pairs, so dimension 1 turns into 2. The codec
// name and coded size are kept, and no buffer exists until values are read.
TEST(CreateData, ComplexBecomesFloatPairsAndUnknownLocationsAreReported)
{
    ErrorCapture errors;
    PelxaMesh mesh;
    mesh.setNElements("Nodes", 2);
    mesh.createData(dup("C"), (char*)"Nodes", ZnPrimType::COMPLEX, 1, dup("@1"), dup("VoZip"), 1234);
    ASSERT_EQ(mesh.dataList.size(), 1);
    Data* c = mesh.dataList[0];
    EXPECT_EQ((int)c->primType(), ZnPrimType::FLOAT32);
    EXPECT_EQ(c->dim(), 2);
    EXPECT_STREQ(c->getCodec(), "VoZip");
    EXPECT_EQ(c->getCodedSize(), 1234);
    EXPECT_EQ(c->dataPtr(), nullptr);
    EXPECT_TRUE(errors.all().empty());

    char* name = dup("X");
    char* reference = dup("@2");
    // An unknown location adds no array, sends one "Undefined data location" report and sets
    // parseError to 1.
    mesh.createData(name, (char*)"Lattice", 3, 1, reference, nullptr, 0);
    EXPECT_EQ(mesh.dataList.size(), 1);
    ASSERT_EQ(errors.all().size(), 1u);
    EXPECT_EQ(errors.all()[0].find("PelxaMesh: Undefined data location ("), 0u);
    EXPECT_EQ(PelxaMesh::parseError, 1);
    free(name);  // still the caller's
    free(reference);

    // The constructor with values keeps complex arrays as float pairs too;
    // the write-function constructor keeps the type.
    Data values("V", mesh.locationList[0], ZnPrimType::COMPLEX, 1);
    // Two nodes of one complex value each: 2 × 2 floats × 4 bytes = 16 bytes.
    EXPECT_EQ((int)values.primType(), ZnPrimType::FLOAT32);
    EXPECT_EQ(values.byteCount(), 16);
    // With a write function the type stays complex, and its byte count is the same 16: 2 nodes at
    // 8 bytes each.
    Data callback("W", mesh.locationList[0], ZnPrimType::COMPLEX, 1, (Data::WriteFunc) nullptr, nullptr);
    EXPECT_EQ((int)callback.primType(), ZnPrimType::COMPLEX);
    EXPECT_EQ(callback.byteCount(), 16);
}

// Three sizes handed to setNElements, and the dimensions the location must end up with.
struct ShapeCase {
    int size1, size2, size3;
    std::vector<int> dims;
};

void PrintTo(const ShapeCase& c, std::ostream* os)
{
    *os << c.size1 << " " << c.size2 << " " << c.size3;
}

class SetNElements : public ::testing::TestWithParam<ShapeCase> {};

// The shape keeps size1, adds size2 when it is non-zero, and adds size3 only when both size2 and
// size3 are non-zero: 10 0 7 gives {10}, while 0 5 0 gives {0, 5}.
TEST_P(SetNElements, ShapeFromTheNonZeroSizes)
{
    const ShapeCase& c = GetParam();
    PelxaMesh mesh;
    Location* l = mesh.setNElements("L", c.size1, c.size2, c.size3);
    ASSERT_EQ(l->nDim(), (int)c.dims.size());
    EXPECT_EQ(std::vector<int>(l->dims(), l->dims() + l->nDim()), c.dims);
    // Asking again with the same name and shape returns the same location and adds none.
    EXPECT_EQ(mesh.setNElements("L", c.size1, c.size2, c.size3), l);  // same shape: same object
    EXPECT_EQ(mesh.locationList.size(), 1);
}

INSTANTIATE_TEST_SUITE_P(Table, SetNElements,
                         ::testing::Values(ShapeCase{10, 0, 0, {10}}, ShapeCase{10, 0, 7, {10}},
                                           ShapeCase{64, 64, 0, {64, 64}}, ShapeCase{64, 64, 32, {64, 64, 32}},
                                           ShapeCase{0, 5, 0, {0, 5}}));

// A new shape under an existing name removes the old location and appends the new one at the end.
// The old location's arrays are left with no location and an element count of 0.
TEST(SetNElements, ADifferentShapeReplacesTheLocationAndDetachesItsArrays)
{
    PelxaMesh mesh;
    Location* flat = mesh.setNElements("Lattice", 64, 64);
    mesh.setNElements("Other", 1);
    Data* d = new Data("D", flat, ZnPrimType::UINT8, 1);
    mesh.insert(d);
    Location* cube = mesh.setNElements("Lattice", 64, 64, 32);
    EXPECT_NE(cube, flat);
    ASSERT_EQ(mesh.locationList.size(), 2);
    EXPECT_EQ(mesh.locationList[1], cube);  // the replacement is last
    EXPECT_EQ(cube->nNodes(), 64 * 64 * 32);
    EXPECT_EQ(d->location(), nullptr);
    EXPECT_EQ(d->elementCount(), 0);
    EXPECT_EQ(mesh.findData("Lattice", 0x3f, 1, nullptr), nullptr);
}

// Node counts multiply in 64 bits: 100000 × 100000 × 3 is 30000000000. nElements gives an int,
// here that value minus 7 × 2^32, which is -64771072. Products beyond the 64-bit range give
// INT64_MAX, or INT64_MIN with one negative factor, and any zero factor gives 0 even after such an
// overflow.
TEST(Location, NodeCountsIn64Bits)
{
    const int big[3] = {100000, 100000, 3};
    Location l("Big", 3, big);
    EXPECT_EQ(l.nNodes(), 30000000000LL);
    PelxaMesh mesh;
    mesh.insert(new Location("Big", 3, big));
    EXPECT_EQ(mesh.nElements("Big"), -64771072);
    EXPECT_EQ(mesh.nElements("None"), 0);
    EXPECT_EQ(Location("Z", 0, nullptr).nNodes(), 0);
    const int withZero[2] = {5, 0};
    EXPECT_EQ(Location("Z", 2, withZero).nNodes(), 0);
    const int huge[4] = {1 << 30, 1 << 30, 1 << 30, 1 << 30};
    EXPECT_EQ(Location("H", 4, huge).nNodes(), INT64_MAX);
    const int hugeNegative[4] = {1 << 30, -(1 << 30), 1 << 30, 1 << 30};
    EXPECT_EQ(Location("H", 4, hugeNegative).nNodes(), INT64_MIN);
    const int hugeThenZero[4] = {1 << 30, 1 << 30, 1 << 30, 0};
    EXPECT_EQ(Location("H", 4, hugeThenZero).nNodes(), 0);
    EXPECT_EQ(Location(nullptr, 7).name(), nullptr);
}

// A size whose byte count cannot exist, here 2^90 nodes of 2^30 components, throws
// ZnMemoryException instead of allocating. The write-function constructor reports -1 for both
// counts. A negative node count gives 0 bytes but still a non-null buffer.
TEST(Data, SizesThatCannotExistAreRefusedBeforeAllocating)
{
    const int dims[3] = {1 << 30, 1 << 30, 1 << 30};
    Location huge("Huge", 3, dims);
    EXPECT_THROW(Data("D", &huge, ZnPrimType::FLOAT64, 1 << 30), ZnMemoryException);
    EXPECT_THROW(Data("D", &huge, ZnPrimType::COMPLEX, 1 << 30), ZnMemoryException);
    Data view("V", &huge, ZnPrimType::FLOAT32, 4, (Data::WriteFunc) nullptr, nullptr);
    EXPECT_EQ(view.elementCount(), -1);
    EXPECT_EQ(view.byteCount(), -1);
    Location negative("N", -5);
    Data empty("E", &negative, ZnPrimType::INT32, 1);
    EXPECT_EQ(empty.byteCount(), 0);
    EXPECT_NE(empty.dataPtr(), nullptr);
}

// checkData prints "Unresolved reference" with the reference for each array that has nodes but no
// values, in list order, and returns 0 if it found any. Arrays on locations of size 0 or below
// need no values. A document whose arrays all hold values returns 1 and prints nothing.
TEST(CheckData, ReportsEveryArrayWithoutValues)
{
    PelxaMesh mesh;
    mesh.setNElements("Nodes", 2);
    mesh.setNElements("Nothing", 0);
    mesh.createData(dup("A"), (char*)"Nodes", 3, 1, dup("@1"), nullptr, 0);
    mesh.createData(dup("B"), (char*)"Nothing", 3, 1, dup("@2"), nullptr, 0);  // no nodes: fine
    mesh.createData(dup("C"), (char*)"Nodes", 3, 1, dup("@3"), nullptr, 0);
    mesh.setNElements("Negative", -2);
    mesh.createData(dup("D"), (char*)"Negative", 3, 1, dup("@4"), nullptr, 0);  // no nodes either
    testing::internal::CaptureStderr();
    EXPECT_EQ(mesh.checkData(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Unresolved reference @1\nUnresolved reference @3\n");

    PelxaMesh full;
    full.insert(new Data("V", full.setNElements("Nodes", 2), 2, 1));
    testing::internal::CaptureStderr();
    EXPECT_EQ(full.checkData(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// takeDataPtr hands the buffer to the caller without moving it. The array still points at the
// buffer but no longer owns it, so the buffer outlives the document and the caller frees it.
TEST(Data, TakeDataPtrHandsTheBufferOver)
{
    void* taken = nullptr;
    {
        PelxaMesh mesh;
        Data* d = new Data("V", mesh.setNElements("Nodes", 4), ZnPrimType::INT32, 1);
        mesh.insert(d);
        EXPECT_TRUE(d->ownsData());
        taken = d->takeDataPtr();
        EXPECT_EQ(d->dataPtr(), taken);
        EXPECT_FALSE(d->ownsData());
        static_cast<int*>(taken)[3] = 99;
    }
    EXPECT_EQ(static_cast<int*>(taken)[3], 99);  // outlived the document
    free(taken);
}

// data(i) gives null outside 0 to nData()-1. A field built from a count of 0 has no arrays, while
// one built from a single null pointer still has one slot.
TEST(Field, ListsAndRanges)
{
    PelxaMesh mesh;
    Location* l = mesh.setNElements("Nodes", 1);
    Data* a = new Data("A", l, 3, 1);
    Data* b = new Data("B", l, 3, 1);
    mesh.insert(a);
    mesh.insert(b);
    Data* both[2] = {a, b};
    Field two("F", 1, 3, PelxaMesh::Trilinear, 2, both);
    EXPECT_EQ(two.nData(), 2);
    EXPECT_EQ(two.data(1), b);
    EXPECT_EQ(two.data(-1), nullptr);
    EXPECT_EQ(two.data(2), nullptr);
    EXPECT_EQ(Field("N", 1, 3, PelxaMesh::Linear, 0, both).nData(), 0);
    Field one(nullptr, 1, 3, PelxaMesh::Linear, (Data*)nullptr);
    EXPECT_EQ(one.nData(), 1);  // a null array still takes its place
    Field copy = two;
    copy = one;
    EXPECT_EQ(copy.nData(), 1);
    PelxaMesh::setField(&copy, 4, 3, dup("Named"));
    PelxaMesh::setField(&copy, 4, 3, dup("Renamed"));  // the earlier name is released
    EXPECT_STREQ(copy.name(), "Renamed");
    EXPECT_EQ(copy.dim(), 3);
}

// Builds a document with every kind of element and a parameter.
PelxaMesh* sampleDocument()
{
    // Two locations, an owned coordinate array with a codec, an array over a caller's buffer, a
    // field on the coordinates and one string parameter, so copying and removal have every kind of
    // link to follow.
    PelxaMesh* mesh = new PelxaMesh;
    Location* nodes = mesh->setNElements("Nodes", 3);
    Location* grid = mesh->setNElements("Grid", 2, 2);
    Data* coords = new Data("Coordinates", nodes, ZnPrimType::FLOAT32, 3);
    for (int i = 0; i < 9; ++i) static_cast<float*>(coords->dataPtr())[i] = (float)i;
    coords->setCodec("VoZip");
    mesh->insert(coords);
    // Static, so the buffer outlives the document; the array made from it does not own it, as the
    // copy test checks.
    static int shared[4] = {1, 2, 3, 4};
    mesh->insert(new Data("Shared", grid, ZnPrimType::INT32, 1, shared));
    mesh->insert(new Field("F", 3, ZnPrimType::FLOAT32, PelxaMesh::Linear, coords));
    mesh->parameters.insert(new VoParameter("Answer", 1, ZnPrimType::STRING, "42"), 1);
    return mesh;
}

// A copy or an assignment must rebuild every object and point each link at its own copies: the
// coordinate array at the copy's first location, and the field at the copy's array. Owned values
// go into new buffers, and the assigned document's old location is dropped.
TEST(Copy, DocumentsCopyDeeply)
{
    PelxaMesh* source = sampleDocument();
    PelxaMesh copy(*source);
    PelxaMesh assigned;
    assigned.setNElements("Old", 1);
    assigned = *source;
    delete source;  // neither copy may depend on it

    for (PelxaMesh* m : {&copy, &assigned}) {
        ASSERT_EQ(m->locationList.size(), 2);
        ASSERT_EQ(m->dataList.size(), 2);
        Data* coords = m->dataList[0];
        EXPECT_EQ(coords->location(), m->locationList[0]);
        EXPECT_TRUE(coords->ownsData());
        EXPECT_EQ(static_cast<float*>(coords->dataPtr())[8], 8.f);
        EXPECT_STREQ(coords->getCodec(), "VoZip");
        EXPECT_FALSE(m->dataList[1]->ownsData());  // the caller's buffer stays the caller's
        EXPECT_EQ(static_cast<int*>(m->dataList[1]->dataPtr())[3], 4);
        EXPECT_EQ(m->fieldList[0]->data(0), coords);
        const char* answer = nullptr;
        EXPECT_TRUE(m->parameters.findString("Answer", answer));
    }
    // Assigning a document to itself leaves its content in place.
    assigned = assigned;
    EXPECT_EQ(assigned.dataList.size(), 2);

    // Single arrays and locations copy and assign the same way; the assigned array gets its own
    // buffer holding the same values.
    Data lone(*copy.dataList[0]);
    Data other("X", nullptr, 0, 1, (Data::WriteFunc) nullptr, nullptr);
    other = lone;
    EXPECT_NE(other.dataPtr(), lone.dataPtr());
    EXPECT_EQ(static_cast<float*>(other.dataPtr())[4], 4.f);
    Location loc = *copy.locationList[1];
    loc = *copy.locationList[0];
    EXPECT_STREQ(loc.name(), "Nodes");
}

// Removing an array clears it from each field but keeps the field's slot. Removing a location
// detaches its arrays. Pointers that are not in the lists are ignored.
TEST(Remove, NothingDanglesAfterRemoval)
{
    PelxaMesh* mesh = sampleDocument();
    Data* coords = mesh->dataList[0];
    Field* field = mesh->fieldList[0];
    mesh->remove(coords);
    EXPECT_EQ(mesh->dataList.size(), 1);
    EXPECT_EQ(field->nData(), 1);
    EXPECT_EQ(field->data(0), nullptr);

    Location* grid = mesh->locationList[1];
    // With the coordinates gone, the shared array is now first in the list.
    Data* shared = mesh->dataList[0];
    mesh->remove(grid);
    EXPECT_EQ(shared->location(), nullptr);
    testing::internal::CaptureStderr();
    mesh->checkData();  // handles the detached array
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(mesh->findData("Grid", 0x3f, 1, nullptr), nullptr);

    // Pointers that are not in the lists are left alone.
    Location outside("Outside", 1);
    mesh->remove(&outside);
    Field notInList(nullptr, 1, 3, PelxaMesh::Linear, (Data*)nullptr);
    mesh->remove(&notInList);
    mesh->remove(field);
    EXPECT_EQ(mesh->fieldList.size(), 0);
    PelxaMesh copy(*mesh);  // detached arrays copy too
    EXPECT_EQ(copy.dataList[0]->location(), nullptr);
    delete mesh;
}

// With a handler set, error() passes it "PelxaMesh: ", the message, the input name and line in
// parentheses, and a newline, and it sets parseError. The message is used as plain text, never as
// a format.
TEST(Errors, HandlerTextLogEntryAndParseError)
{
    pelxamesh::detail::inputName = "<string>";
    pelxamesh::detail::lineNumber = 3;
    {
        ErrorCapture errors;
        PelxaMesh::error("Undefined reference");
        ASSERT_EQ(errors.all().size(), 1u);
        EXPECT_EQ(errors.all()[0], "PelxaMesh: Undefined reference (<string>, line 3)\n");
        EXPECT_EQ(PelxaMesh::parseError, 1);
        PelxaMesh::error("%s %n");  // a message is never a format
        EXPECT_EQ(errors.all()[1], "PelxaMesh: %s %n (<string>, line 3)\n");
    }
    struct Entry {
        int level;
        std::string category, text;
    };
    std::vector<Entry> entries;
    // Without a handler the report goes to the log instead, at level 3 under the category
    // "PelxaMesh", with the same text but without the prefix and newline. The sink's user pointer
    // collects the entries.
    ZnLogFile::theLogInstance().setSink(
        [](int level, const char* category, const char* text, void* user) {
            static_cast<std::vector<Entry>*>(user)->push_back({level, category, text});
        },
        &entries);
    PelxaMesh::parseError = 0;
    PelxaMesh::setErrorHandler(nullptr);
    PelxaMesh::error("Undefined reference");
    ZnLogFile::theLogInstance().setSink(nullptr, nullptr);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].level, 3);
    EXPECT_EQ(entries[0].category, "PelxaMesh");
    EXPECT_EQ(entries[0].text, "Undefined reference (<string>, line 3)");
    EXPECT_EQ(PelxaMesh::parseError, 1);
    // parseError is process-wide, so it is cleared for the tests that follow.
    PelxaMesh::parseError = 0;
}

// These settings are static members, shared by every document in the process.
TEST(Settings, InitialValues)
{
    EXPECT_EQ(PelxaMesh::defaultBinaryFormat, PelxaMesh::BINARY_NATIVE);
    EXPECT_EQ(PelxaMesh::recordFilePosition, 0);
    EXPECT_EQ(PelxaMesh::versionMajor, 0);
    EXPECT_EQ(PelxaMesh::versionMinor, 0);
    EXPECT_EQ((int)PelxaMesh::format, 0);
}

}  // namespace

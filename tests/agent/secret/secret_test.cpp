// The secret actions against an in-memory store: what reaches the store,
// what comes back, and when the failure flag is set.
#include "secret/secret.h"

#include <gtest/gtest.h>

#include "belvane/platform/fakes.h"

namespace {

using bv::agent::secretAction;
using bv::platform::testing::FakeSecretStore;
using Json = nlohmann::json;
using Status = bv::platform::SecretStore::Status;

// Lengths multiply: repeat(kFace, 8'192) is 8,192 times 4 bytes, or 32,768 bytes, and 8,192 times
// 2 units, or 16,384 units.
std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

const std::string kFace = "\xF0\x9F\x98\x80";  // U+1F600: two UTF-16 units, four bytes
const std::string kEAcute = "\xC3\xA9";        // U+00E9: one unit, two bytes

struct Outcome {
  std::optional<std::string> value;
  // Must start as false: secretAction raises the flag on failure but does not clear it when
  // nothing is found.
  bool error = false;
};

Outcome act(FakeSecretStore& store, const std::string& action,
            const std::optional<Json>& value = std::nullopt) {
  Outcome o;
  o.value = secretAction(store, action, value, o.error);
  return o;
}

TEST(SecretAction, LoadWithoutAnItemSucceedsEmptyAndCreatesNothing) {
  FakeSecretStore store;
  const Outcome o = act(store, "secretLoad");
  EXPECT_FALSE(o.error);
  EXPECT_FALSE(o.value);
  EXPECT_EQ(store.finds, 1);
  // One call in total, so the load did nothing besides the single find.
  EXPECT_EQ(store.calls(), 1);
  EXPECT_FALSE(store.item);

  // Not found leaves the flag as the caller set it.
  bool error = true;
  EXPECT_FALSE(secretAction(store, "secretLoad", std::nullopt, error));
  EXPECT_TRUE(error);
}

struct SaveCase {
  // Becomes the last part of the test's name, so it has to be unique within its list and made of
  // letters and digits.
  const char* name;
  std::string text;
  bool loadable;  // its UTF-8 form fits the stored limit
};

class SecretSaveAccepted : public ::testing::TestWithParam<SaveCase> {};

// Saving tries an update first and adds only when that finds no item, hence one call of each.
// Saving and loading measure differently: saving counts UTF-16 units, loading counts bytes, so a
// text can be stored in full and still be refused on the way back.
TEST_P(SecretSaveAccepted, AddsWhenThereIsNoItemThenLoadsOrRefusesToLoad) {
  FakeSecretStore store;
  const Outcome saved = act(store, "secretSave", Json(GetParam().text));
  EXPECT_FALSE(saved.error);
  EXPECT_FALSE(saved.value);
  EXPECT_EQ(store.updates, 1);
  EXPECT_EQ(store.adds, 1);
  ASSERT_TRUE(store.item);
  // Compared inside EXPECT_TRUE, so a mismatch does not print two texts of up to 65,536 bytes.
  EXPECT_TRUE(*store.item == GetParam().text) << "stored bytes differ";

  const Outcome loaded = act(store, "secretLoad");
  if (GetParam().loadable) {
    EXPECT_FALSE(loaded.error);
    ASSERT_TRUE(loaded.value);
    EXPECT_TRUE(*loaded.value == GetParam().text) << "loaded bytes differ";
  } else {
    EXPECT_TRUE(loaded.error);
    EXPECT_FALSE(loaded.value);
  }
}

// The last two cases sit exactly at the unit limit but over the byte limit. 16,383 faces and "aa"
// make 32,766 + 2 = 32,768 units and 65,532 + 2 = 65,534 bytes; 32,768 accented letters make as
// many units and 65,536 bytes.
INSTANTIATE_TEST_SUITE_P(
    Secrets, SecretSaveAccepted,
    ::testing::Values(SaveCase{"Token", "tok-1", true}, SaveCase{"Empty", "", true},
                      SaveCase{"AsciiAtTheUnitLimit", std::string(32'768, 'a'), true},
                      // 16,384 units in 32,768 bytes: both limits exactly.
                      SaveCase{"NonBmpAtTheByteLimit", repeat(kFace, 8'192), true},
                      SaveCase{"NonBmpCountedTwiceAtTheUnitLimit", repeat(kFace, 16'383) + "aa",
                               false},
                      SaveCase{"NonAsciiAtTheUnitLimit", repeat(kEAcute, 32'768), false}),
    [](const auto& p) { return std::string(p.param.name); });

struct RefusedCase {
  const char* name;
  // An absent value and a JSON null are different inputs, and both are refused.
  std::optional<Json> value;
};

class SecretSaveRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SecretSaveRefused, FailsWithoutTouchingTheStore) {
  FakeSecretStore store;
  store.item = "old";
  const Outcome o = act(store, "secretSave", GetParam().value);
  EXPECT_TRUE(o.error);
  EXPECT_FALSE(o.value);
  // The value is checked before the store is asked anything, so a refused save cannot damage the
  // old item.
  EXPECT_EQ(store.calls(), 0);
  EXPECT_EQ(store.item, "old");
}

// The limit counts units, not characters: 16,384 faces and "a" are 32,769 units, and 16,385 faces
// are 32,770, though both texts have only 16,385 characters.
INSTANTIATE_TEST_SUITE_P(
    Secrets, SecretSaveRefused,
    ::testing::Values(RefusedCase{"Absent", std::nullopt}, RefusedCase{"Null", Json(nullptr)},
                      RefusedCase{"Number", Json(42)}, RefusedCase{"Boolean", Json(true)},
                      RefusedCase{"Object", Json::object({{"token", "x"}})},
                      RefusedCase{"Array", Json::array({"x"})},
                      RefusedCase{"AsciiOneUnitOver", Json(std::string(32'769, 'a'))},
                      RefusedCase{"NonBmpOneUnitOver", Json(repeat(kFace, 16'384) + "a")},
                      RefusedCase{"NonBmpOnlyOver", Json(repeat(kFace, 16'385))},
                      // A string that is not UTF-8 is no text to store.
                      RefusedCase{"NotUtf8", Json(std::string("\xFF"))}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(SecretAction, SaveOverAnItemUpdatesItInPlace) {
  FakeSecretStore store;
  store.item = "old";
  const Outcome o = act(store, "secretSave", Json("new"));
  EXPECT_FALSE(o.error);
  EXPECT_EQ(store.updates, 1);
  // The update found the item, so no add follows that could create a second one.
  EXPECT_EQ(store.adds, 0);
  EXPECT_EQ(store.item, "new");
}

// An action name that is neither load nor clear is not an error; it takes the save path.
TEST(SecretAction, AnyOtherActionSaves) {
  FakeSecretStore store;
  EXPECT_FALSE(act(store, "somethingElse", Json("tok")).error);
  EXPECT_EQ(store.item, "tok");
}

struct StoredCase {
  const char* name;
  std::string data;
};

class SecretLoadRefused : public ::testing::TestWithParam<StoredCase> {};

TEST_P(SecretLoadRefused, StoredDataThatIsNotShortUtf8IsAFailure) {
  FakeSecretStore store;
  // Put in directly, past the checks that saving makes, as data written by another program would
  // be.
  store.item = GetParam().data;
  const Outcome o = act(store, "secretLoad");
  EXPECT_TRUE(o.error);
  EXPECT_FALSE(o.value);
}

// Apart from the first, the cases are far below the size limit, so only the UTF-8 check can refuse
// them. The two overlong forms spell U+0000 in two and three bytes, the surrogate is U+D800, the
// next is U+110000, one past the last code point, and the last lacks the third byte of its
// sequence.
INSTANTIATE_TEST_SUITE_P(Secrets, SecretLoadRefused,
                         ::testing::Values(StoredCase{"OneByteOver", std::string(32'769, 'a')},
                                           StoredCase{"InvalidByte", "tok\xFF"},
                                           StoredCase{"LoneContinuation", "\x80"},
                                           StoredCase{"Overlong", "\xC0\x80"},
                                           StoredCase{"OverlongThreeBytes", "\xE0\x80\x80"},
                                           StoredCase{"Surrogate", "\xED\xA0\x80"},
                                           StoredCase{"PastU10FFFF", "\xF4\x90\x80\x80"},
                                           StoredCase{"Truncated", "ab\xE2\x82"}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(SecretAction, LoadGivesBackMultiByteText) {
  FakeSecretStore store;
  // Sequences of three and four bytes that must pass, ending with the highest valid code point,
  // right below the PastU10FFFF case that is refused.
  store.item = "\xE2\x82\xAC" + kFace + "\xF4\x8F\xBF\xBF";  // U+20AC, U+1F600, U+10FFFF
  const Outcome o = act(store, "secretLoad");
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.value, store.item);
}

TEST(SecretAction, ClearTwiceSucceedsBothTimes) {
  FakeSecretStore store;
  store.item = "tok";
  EXPECT_FALSE(act(store, "secretClear").error);
  EXPECT_FALSE(store.item);
  const Outcome again = act(store, "secretClear");
  EXPECT_FALSE(again.error);
  EXPECT_FALSE(again.value);
  // The second clear does reach the store; its NotFound is taken as success.
  EXPECT_EQ(store.removes, 2);
}

TEST(SecretAction, StoreFailuresAreFailures) {
  {
    FakeSecretStore store;
    store.item = "tok";
    store.findStatus = Status::Failed;
    const Outcome o = act(store, "secretLoad");
    EXPECT_TRUE(o.error);
    EXPECT_FALSE(o.value);
  }
  {
    FakeSecretStore store;
    // Only NotFound leads on to an add. After any other failure the item may still exist, so
    // adding is not tried.
    store.updateStatus = Status::Failed;
    EXPECT_TRUE(act(store, "secretSave", Json("tok")).error);
    EXPECT_EQ(store.adds, 0) << "a failed update is final";
  }
  {
    FakeSecretStore store;
    // The store is empty, so the update finds nothing and the save goes on to the add, whose
    // failure must be reported.
    store.addStatus = Status::Failed;
    EXPECT_TRUE(act(store, "secretSave", Json("tok")).error);
    EXPECT_EQ(store.updates, 1);
    EXPECT_EQ(store.adds, 1);
  }
  {
    FakeSecretStore store;
    store.addStatus = Status::NotFound;  // no place to add it: not a success either
    EXPECT_TRUE(act(store, "secretSave", Json("tok")).error);
  }
  {
    FakeSecretStore store;
    store.item = "tok";
    store.removeStatus = Status::Failed;
    EXPECT_TRUE(act(store, "secretClear").error);
  }
}

}  // namespace

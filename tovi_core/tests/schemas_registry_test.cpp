/*
 * Cross-checks the schema registry by reading the same facts through several routes and requiring
 * them to agree: the id list, the array of entries, lookup by runtime id, and lookup by C++ type.
 * Names, type paths and record descriptors are then compared with fixed texts and with each other.
 * The counts are tied together, because 142 schemas less the four that are not subscribable gives
 * 138. A change to the set of schemas therefore has to be followed through every total and fixed
 * position here.
 */
#include <gtest/gtest.h>

#include <set>

#include "tovi_core/schemas/all.hpp"
#include "tovi_core/schemas/registry.hpp"
#include "tovi_core/schemas/subscribable.hpp"

namespace ts = tovi_core::schemas;

TEST(SchemaRegistry, AllSchemaIdsOrder) {
  ASSERT_EQ(ts::ALL_SCHEMA_IDS.size(), 142u);
  // Positions are pinned as well as values, because the list is not sorted by id: index 125 holds
  // 0x0245 and index 126 drops back to 0x0158.
  EXPECT_EQ(ts::ALL_SCHEMA_IDS[0], 0x0001);
  EXPECT_EQ(ts::ALL_SCHEMA_IDS[125], 0x0245);
  EXPECT_EQ(ts::ALL_SCHEMA_IDS[126], 0x0158);
  EXPECT_EQ(ts::ALL_SCHEMA_IDS[127], 0x0159);
  EXPECT_EQ(ts::ALL_SCHEMA_IDS[128], 0x0168);
  EXPECT_EQ(ts::ALL_SCHEMA_IDS[141], 0x9001);
  // A set drops duplicates, so a size of 142 again proves that no id is used twice.
  std::set<std::uint16_t> uniq(ts::ALL_SCHEMA_IDS.begin(), ts::ALL_SCHEMA_IDS.end());
  EXPECT_EQ(uniq.size(), 142u);
  EXPECT_EQ(uniq.count(0), 0u);
  auto all = ts::all_schemas();
  ASSERT_EQ(all.size(), 142u);
  // Both arrays must keep the same order, since entry i is matched with id i.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].id, ts::ALL_SCHEMA_IDS[i]);
}

TEST(SchemaRegistry, TypeNames) {
  struct Case {
    std::uint16_t id;
    const char* name;
  } cases[] = {
      {0x0000, "INVALID"}, {0x000d, "Unknown"}, {0x0158, "SubRecord"},    {0xffff, "Unknown"},
      {0x0107, "Unknown"}, {0x0001, "u8"},      {0x000c, "String"},       {0x0011, "Vec<u8>"},
      {0x0015, "Vec<f64>"}, {0x0105, "ImuData"}, {0x0126, "FbDiagL2_0Entry"}, {0x9001, "ExampleOutput"},
      {0x8103, "FingertipImage"}, {0x0016, "Unknown"},
  };
  // An id with no schema, such as 0x0016, yields "Unknown" instead of failing, while 0 has its own
  // name, "INVALID".
  for (const auto& c : cases) EXPECT_EQ(ts::schema_type_name(c.id), c.name) << std::hex << c.id;
}

TEST(SchemaRegistry, TypePathsAndSubscribable) {
  EXPECT_EQ(ts::schema_info(0x0105)->type_path, "tovi_core::schemas::generated::imu_data::ImuData");
  // Digits make the module names irregular: FbDiagL2_0Frame lives in fb_diag_l2_0frame, but
  // VofaEntry10 lives in vofa_entry10.
  EXPECT_EQ(ts::schema_info(0x0127)->type_path, "tovi_core::schemas::generated::fb_diag_l2_0frame::FbDiagL2_0Frame");
  EXPECT_EQ(ts::schema_info(0x0126)->type_path, "tovi_core::schemas::generated::fb_diag_l2_0entry::FbDiagL2_0Entry");
  EXPECT_EQ(ts::schema_info(0x0134)->type_path, "tovi_core::schemas::generated::vofa_entry10::VofaEntry10");
  EXPECT_EQ(ts::schema_info(0x0152)->type_path, "tovi_core::schemas::generated::hand2_comm_summary::Hand2CommSummary");
  EXPECT_EQ(ts::schema_info(0x0158)->type_path, "tovi_core::schemas::handwrite::telemetry_event::SubRecord");
  EXPECT_EQ(ts::schema_info(0x0002)->type_path, "u16");
  int subs = 0;
  for (const auto& s : ts::all_schemas()) subs += s.subscribable;
  EXPECT_EQ(subs, 138);
  // With 142 distinct ids and 138 subscribable, these four are exactly the ones left out.
  for (std::uint16_t id : {0x0158, 0x0159, 0x0168, 0x9001}) EXPECT_FALSE(ts::schema_info(id)->subscribable);
  EXPECT_EQ(ts::schema_id_of<ts::generated::ImuData>, 0x0105);
  EXPECT_EQ(ts::schema_id_of<std::vector<float>>, 0x0014);
  EXPECT_EQ(ts::SUBSCRIBABLE_SCHEMA_IDS.size(), 138u);
}

TEST(SchemaRegistry, RecordTables) {
  const auto& d = tovi_core::codec::type_desc<ts::generated::DeviceLog>();
  // Stops the test here on a null record, which the next lines would dereference.
  ASSERT_NE(d.record, nullptr);
  // The text follows the field count, "2 elements" here but "1 element" for ControlModeVec.
  EXPECT_EQ(d.record->expecting_len, "struct DeviceLog with 2 elements");
  EXPECT_EQ(tovi_core::codec::type_desc<ts::generated::ControlModeVec>().record->expecting_len,
            "struct ControlModeVec with 1 element");
  EXPECT_EQ(tovi_core::codec::type_desc<ts::quaternion::Quaternion<float>>().record->schema_name, "Quaternion_for_float");
  EXPECT_EQ(tovi_core::codec::type_desc<ts::quaternion::Quaternion<double>>().record->expecting, "struct Quaternion");
  // Every record with an id is in the registry with the same descriptor.
  for (const auto& s : ts::all_schemas()) {
    // Ids also cover plain types such as u16, so the record fields are compared just for entries
    // whose kind is Record.
    if (s.type->kind == tovi_core::codec::Kind::Record) {
      EXPECT_EQ(s.type->record->schema_id, s.id);
      EXPECT_EQ(s.type->record->name, s.name);
      EXPECT_EQ(s.type->record->type_path, s.type_path);
    }
  }
}

// schema_id_of covers every type with an id, the hand-written records too, and agrees with
// the record tables; a type without one has none.
TEST(SchemaRegistry, SchemaIdOfEveryTypeWithAnId) {
  EXPECT_EQ(ts::schema_id_of<ts::handwrite::example_output::ExampleOutput>, 0x9001);
  EXPECT_EQ(ts::schema_id_of<ts::handwrite::telemetry_event::SubRecord>, 0x0158);
  EXPECT_EQ(ts::schema_id_of<std::string>, 0x000c);
  EXPECT_EQ(ts::schema_id_of<double>, 0x000a);
  EXPECT_TRUE(ts::has_schema_id<std::vector<double>>);
  // Having a record table does not imply having an id: this type's table is read in RecordTables
  // above.
  EXPECT_FALSE(ts::has_schema_id<ts::quaternion::Quaternion<float>>);
  EXPECT_FALSE(ts::has_schema_id<std::vector<std::string>>);
  EXPECT_EQ(ts::schema_id_of<ts::generated::DeviceLog>, tovi_core::codec::type_desc<ts::generated::DeviceLog>().record->schema_id);
}

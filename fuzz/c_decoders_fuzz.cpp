// Arbitrary bytes through every typed decoder of the C interface and the hardware-version
// decoder. Each delivered record is walked whole inside its callback (every text ends in its
// array, every array's elements are read, an empty array is NULL with count 0), so ASan sees
// any pointer or count that does not match its block; LeakSanitizer sees any block the
// decoders keep after the callback.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tovi/tovi.h"

namespace {

// Volatile makes each read and write an observable effect, so the compiler can't drop the element
// reads in array() as unused work.
volatile std::uint64_t g_sink;

// The search stops after n bytes, so a missing terminator aborts here instead of running into the
// next field. Bytes after the first terminator are not looked at.
void text(const char* a, std::size_t n) {
  if (std::memchr(a, '\0', n) == nullptr) std::abort();
}

template <class T>
void array(const T* p, std::size_t n) {
  // Pointer and count must agree both ways: NULL with 3 elements aborts, and so does a non-null
  // pointer with 0. After this the loop never touches a NULL pointer, and callers can index p up
  // to n.
  if ((p == nullptr) != (n == 0)) std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    unsigned char b[sizeof(T)];
    // Copying to bytes works for any trivially copyable element type without knowing its fields.
    // If the count is one too high for an exactly sized block, the last copy reads past its end,
    // where ASan can see it.
    std::memcpy(b, &p[i], sizeof(T));
    g_sink = g_sink + b[0] + b[sizeof(T) - 1];
  }
}

void header(const ToviFrameHeader& h) { text(h.frame_id, sizeof h.frame_id); }

// Callbacks run this before their own null test; otherwise a data event with a null record would
// return quietly and pass.
void on(std::uint8_t event, const void* msg) {
  if ((event == TOVI_SUB_EVENT_DATA) != (msg != nullptr)) std::abort();
}

void imu(std::uint8_t e, const ToviImuData* m, void*) {
  on(e, m);
  if (m) header(m->header);
}
void cloud(std::uint8_t e, const ToviPointCloud* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  text(m->frame_id, sizeof m->frame_id);
  // array() comes before the loop over names, so fields and fields_count are known to agree before
  // they are indexed.
  array(m->fields, m->fields_count);
  for (std::size_t i = 0; i < m->fields_count; ++i) text(m->fields[i].name, sizeof m->fields[i].name);
  array(m->data, m->data_len);
}
void skeleton(std::uint8_t e, const ToviHandSkeleton* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->joints, m->joints_count);
  for (std::size_t i = 0; i < m->joints_count; ++i) text(m->joints[i].name, sizeof m->joints[i].name);
}
// Shared by three decoders: the tactile frame, tactile binary and tactile residual ones all
// deliver this record type.
void tactile(std::uint8_t e, const ToviTactileFrame* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->data, m->data_count);
}
void zones(std::uint8_t e, const ToviTactileZones* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->palm, m->palm_count);
  array(m->thumb, m->thumb_count);
  array(m->index, m->index_count);
  array(m->middle, m->middle_count);
  array(m->ring, m->ring_count);
  array(m->pinky, m->pinky_count);
}
void emf(std::uint8_t e, const ToviEmfPoseArray* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->poses, m->poses_count);
}
void tips(std::uint8_t e, const ToviFingertipPoses* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->poses, m->poses_count);
}
void transforms(std::uint8_t e, const ToviFrameTransforms* m, void*) {
  on(e, m);
  if (!m) return;
  array(m->transforms, m->transforms_count);
  for (std::size_t i = 0; i < m->transforms_count; ++i) {
    // The length is written out here, not taken with sizeof as elsewhere, so it has to stay within
    // the size of both id arrays.
    text(m->transforms[i].parent_frame_id, 32);
    text(m->transforms[i].child_frame_id, 32);
  }
}
// Used for the codes of each component and for the frame's before_power_off list, which have the
// same element type.
void codes(const ToviDiagnosticsCode* c, std::size_t n) {
  array(c, n);
  for (std::size_t i = 0; i < n; ++i) {
    text(c[i].full_code, sizeof c[i].full_code);
    text(c[i].name, sizeof c[i].name);
    text(c[i].display_level, sizeof c[i].display_level);
  }
}
void diagnostics(std::uint8_t e, const ToviDiagnosticsFrame* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  text(m->serial_number, sizeof m->serial_number);
  text(m->level, sizeof m->level);
  array(m->components, m->components_count);
  // Components carry nested arrays, so each one's codes and values go through the same pointer and
  // count check. An empty components array skips the loop.
  for (std::size_t i = 0; i < m->components_count; ++i) {
    const ToviDiagnosticsEntry& c = m->components[i];
    text(c.message, sizeof c.message);
    text(c.action, sizeof c.action);
    codes(c.codes, c.codes_count);
    array(c.values, c.values_count);
    for (std::size_t k = 0; k < c.values_count; ++k) text(c.values[k].statistic, sizeof c.values[k].statistic);
  }
  codes(m->before_power_off, m->before_power_off_count);
}
void angles(std::uint8_t e, const ToviHandJointAngles* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->fingers, m->fingers_count);
}
void states(std::uint8_t e, const ToviHandJointStates* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->position, m->position_count);
  array(m->velocity, m->velocity_count);
  array(m->effort, m->effort_count);
}
void joint_states(std::uint8_t e, const ToviJointStateFrame* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->joints, m->joints_count);
}
void glove_frame(std::uint8_t e, const ToviTactileGloveFrame* m, void*) {
  on(e, m);
  if (m) array(m->pressure, m->pressure_count);
}
void glove_status(std::uint8_t e, const ToviTactileGloveStatus* m, void*) { on(e, m); }
void sensor(std::uint8_t e, const ToviFingertipSensorData* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->data, m->data_len);
}
void joint_diag(std::uint8_t e, const ToviJointDiagnosticsFrame* m, void*) {
  on(e, m);
  if (!m) return;
  header(m->header);
  array(m->joints, m->joints_count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Every typed decoder gets the same bytes with the data event, so on() aborts if a callback
  // arrives with a null record. Nothing here requires a callback, so a decoder that rejects the
  // input without one passes.
  const std::uint8_t ev = TOVI_SUB_EVENT_DATA;
  __tovi_decode_imu_data(ev, data, size, imu, nullptr);
  __tovi_decode_point_cloud(ev, data, size, cloud, nullptr);
  __tovi_decode_hand_skeleton(ev, data, size, skeleton, nullptr);
  __tovi_decode_tactile_frame(ev, data, size, tactile, nullptr);
  __tovi_decode_tactile_zones(ev, data, size, zones, nullptr);
  __tovi_decode_emf_pose_array(ev, data, size, emf, nullptr);
  __tovi_decode_tactile_binary(ev, data, size, tactile, nullptr);
  __tovi_decode_fingertip_poses(ev, data, size, tips, nullptr);
  __tovi_decode_frame_transforms(ev, data, size, transforms, nullptr);
  __tovi_decode_tactile_residual(ev, data, size, tactile, nullptr);
  __tovi_decode_diagnostics_frame(ev, data, size, diagnostics, nullptr);
  __tovi_decode_hand_joint_angles(ev, data, size, angles, nullptr);
  __tovi_decode_hand_joint_states(ev, data, size, states, nullptr);
  __tovi_decode_joint_state_frame(ev, data, size, joint_states, nullptr);
  __tovi_decode_tactile_glove_frame(ev, data, size, glove_frame, nullptr);
  __tovi_decode_tactile_glove_status(ev, data, size, glove_status, nullptr);
  __tovi_decode_fingertip_sensor_data(ev, data, size, sensor, nullptr);
  __tovi_decode_joint_diagnostics_frame(ev, data, size, joint_diag, nullptr);
  ToviHwVersion v;
  // Arbitrary bytes may hold a valid version or give a protocol error; another status aborts. v is
  // only a place for the result and is not read back.
  const ToviStatus s = __tovi_decode_hw_version(data, size, &v);
  if (s != TOVI_OK && s != TOVI_ERR_PROTOCOL) std::abort();
  return 0;
}

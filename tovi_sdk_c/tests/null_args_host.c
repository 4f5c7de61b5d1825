/* A plain C11 host: every export with each of its pointers NULL in turn gives its status and
 * text and writes nothing it was given. Runs in a temporary HOME, so that a call that wrongly
 * reached the user registry could not touch a real one. */
#define _XOPEN_SOURCE 700
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_os.h"
#include "tovi/tovi.h"

/* Output records are filled with this byte first; a call that fails must leave them so. */
#define MARK 0x5A

/* Holds a slot for the outputs the exports may write, gathered in one record so that one memset
   can mark them before each case. The host then looks at the slots as raw bytes or compares a
   pointer with NULL, and follows none of the pointers in them. The marks are tested slot by slot,
   so a field added here also needs a test in check_outputs or main, or a write to it goes unseen. */
typedef struct Outs {
  ToviUserInfo user;
  /* Once marked, this pointer has every byte 0x5A and points nowhere. It may be compared but not
     followed or handed to a free function. The same holds for each handle and array pointer in
     this record. */
  ToviUserInfo* users;
  /* Belongs to tovi_list_users alone; the counts of the scans and of the device lists go to len. */
  size_t count;
  ToviHwVersion hw;
  ToviErrorDescription desc;
  /* The one input in this record. mark() zeroes it, because tovi_update_user takes it as a request
     and must not be given fields full of 0x5A. No output check looks at it. */
  ToviUserUpdate update;
  ToviDiscovered* found;
  ToviDiscoveredDevice* found_devices;
  /* Shared by the connect exports. They are expected to leave it marked on failure, with one
     exception: tovi_auto_connect with a NULL name leaves NULL here. */
  ToviDevice* dev;
  uint8_t* buf;
  /* Takes the counts of the scans and of the parameter and topic lists as well as the byte length
     of tovi_dev_get, so a complaint about it can come from any of these. */
  size_t len;
  ToviParamInfo* params;
  ToviTopicInfo* topics;
  /* The one handle slot for all the subscribe cases: the raw one, the two transform ones and the
     typed glove and hand ones. */
  ToviSubscription* sub;
  ToviPublisher* pub;
  uint8_t type;
  int32_t side;
  uint16_t granted;
  uint8_t nid;
  ToviJointStatus joint_status;
  /* Used in two ways: as the output of tovi_hand_2_joint_command_publish, and by its address as a
     publisher pointer that is not NULL when the commands are what is missing. */
  ToviJointCommandPublisher* joint_pub;
  /* Twenty floats lent to the effort limit, soft limit and realtime effort getters. A call that
     fails must leave all 80 bytes marked. */
  float values[20];
  ToviHandJointDiagnostics joint_diag[20];
  uint32_t u32;
  float f32;
  /* Shared by the exports that copy a text out. They are told its size through sizeof, so a change
     of length here needs no change in the cases. */
  char text[16];
  size_t needed;
  ToviTactileGloveDeviceInfo glove_info;
  ToviTactileGloveDiagnostics glove_diag;
  ToviHandJointCommandPublisher* hand_pub;
  /* Like joint_pub it plays two parts: the output of the realtime open, and an address that serves
     as a controller pointer that is not NULL. */
  ToviRealtimeController* controller;
  ToviFlashLogExport flash;
  ToviHandCommunicationDiagnostics comm;
  uint8_t online[5];
  uint16_t port;
  uint8_t mode;
  float kp[20], kd[20];
  uint32_t mask;
  int32_t side32;
  ToviFingertipInfo tip_info;
  ToviFingertipStatus tip_status;
  /* Tested in main rather than in check_outputs, since two of the create cases expect NULL here
     and the other cases expect the mark. */
  ToviGloveOfflinePipeline* pipeline;
  ToviHandJointAngles angles;
  ToviHandSkeleton skeleton;
  ToviFingertipPoses tips;
  ToviImuData imu;
  int32_t offline_value;
  double sensitivity;
  ToviTimeSyncResult sync;
  ToviGloveCalibrationOptions calib_options;
  /* Tested in main, because starting a calibration with a NULL device leaves NULL here while the
     other cases leave the mark. */
  ToviGloveCalibrationSession* session;
  ToviGloveCalibrationResult calib;
  uint8_t finished;
  /* Tested in main, because the tactile calibration clears this record even when the device is
     NULL. */
  ToviTactileCalibrationSummary tactile;
} Outs;

/* File scope, because the case functions take no arguments and have to find their outputs
   somewhere. This makes the cases depend on each other unless mark() runs before each one. */
static Outs g;
/* Counts failed checks, not failed cases: one call with a wrong status, a wrong text and a written
   output adds three. Any value but 0 makes the program exit with 1. */
static int g_failures;

/* Puts the shared record into its starting state. It has to run before each case and not once for
   the whole table, since some calls rightly change a slot: after the auto_connect device_name case
   g.dev is NULL, and the next row would be blamed for it. */
static void mark(void) {
  /* Covers the padding between and inside the slots too, so that marked() can compare whole
     records with sizeof and not field by field. */
  memset(&g, MARK, sizeof g);
  /* Must follow the fill of the whole record; the other way round, the update would end up full of
     0x5A again. */
  memset(&g.update, 0, sizeof g.update);
}

/* Tells whether a slot was left alone, by looking for a first byte that is no longer 0x5A. A count
   of 0 written over an eight-byte slot changes its first byte from 0x5A to 0x00, so the result is
   0 at once. Reading through unsigned char works for a slot of any type, marked pointers and
   floats included, without using the marked bytes as a value of that type. A length of 0 gives 1. */
static int marked(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (b[i] != MARK) return 0;
  }
  return 1;
}

/* The counterpart of marked() for exports that clear their record before they look at the other
   arguments. It compares bytes, padding included, so it wants the record cleared as a whole: after
   mark(), fields set to zero one by one could leave 0x5A in the gaps and give 0 here. */
static int all_zero(const void* p, size_t n) {
  const unsigned char* b = (const unsigned char*)p;
  size_t i;
  for (i = 0; i < n; ++i) {
    if (b[i] != 0) return 0;
  }
  return 1;
}

/* Each case calls one export with one pointer NULL. */
typedef ToviStatus (*Call)(void);

/* main recognises this function by its address and then expects g.desc to be all zero instead of
   marked. The row in the table must therefore keep pointing at this very function. */
static ToviStatus describe_code(void) { return tovi_describe_error(NULL, &g.desc); }
/* The code is given, so the missing record is the only thing left to refuse. */
static ToviStatus describe_out(void) { return tovi_describe_error("11-00-0003", NULL); }
/* Three readable bytes with the matching length 3 leave the output as the only bad argument. */
static ToviStatus hw_out(void) {
  static const uint8_t v[3] = {1, 2, 3};
  return __tovi_decode_hw_version(v, 3, NULL);
}
/* Both pointers are NULL here, which fixes the order of the checks: the text wanted names out, not
   the bytes. */
static ToviStatus hw_out_and_bytes(void) { return __tovi_decode_hw_version(NULL, 3, NULL); }
/* The length matters: the text wanted speaks of NULL bytes with a non-zero length, so with a 0 in
   place of the 3 this would be another case. */
static ToviStatus hw_bytes(void) { return __tovi_decode_hw_version(NULL, 3, &g.hw); }
/* The description and the argument after it are NULL as well, but they may be left out; the text
   wanted is the one for a missing string and stands for the name. */
static ToviStatus create_name(void) { return tovi_create_user(NULL, NULL, NULL, &g.user); }
/* The name is given, so a missing out_user has to be noticed before the user is stored. If it were
   noticed afterwards, files would appear in the temporary home, and main looks for them at the
   end. */
static ToviStatus create_out(void) { return tovi_create_user("Ann", NULL, NULL, NULL); }
/* With the name missing too, the text must still be about out_user: the output is checked before
   the string is read. */
static ToviStatus create_all(void) { return tovi_create_user(NULL, NULL, NULL, NULL); }
static ToviStatus current_out(void) { return tovi_current_user(NULL); }
/* tovi_list_users has one text for either missing output. The output that is given must keep its
   mark, so the export has to check both pointers before it writes through one. */
static ToviStatus list_users_ptr(void) { return tovi_list_users(NULL, &g.count); }
static ToviStatus list_count_ptr(void) { return tovi_list_users(&g.users, NULL); }
static ToviStatus switch_id(void) { return tovi_switch_user(NULL, &g.user); }
/* The id is a string and not NULL, so the text has to be the one about out_user. */
static ToviStatus switch_out(void) { return tovi_switch_user("", NULL); }
static ToviStatus switch_default_out(void) { return tovi_switch_to_default_user(NULL); }
static ToviStatus update_id(void) { return tovi_update_user(NULL, &g.update, &g.user); }
/* Together with the two cases after it this fixes the order: with only the update missing the text
   names the update, and with out_user missing as well it names out_user. */
static ToviStatus update_update(void) { return tovi_update_user("u", NULL, &g.user); }
static ToviStatus update_out(void) { return tovi_update_user("u", &g.update, NULL); }
/* Two NULLs at once, and the text wanted is about out_user, so the output is checked before the
   update. */
static ToviStatus update_out_and_update(void) { return tovi_update_user("u", NULL, NULL); }
static ToviStatus delete_id(void) { return tovi_delete_user(NULL); }
/* The path is given so that the id is the only missing argument. The call has to end at the id,
   before any bundle is written there. */
static ToviStatus export_id(void) { return tovi_user_data_export(NULL, "/tmp/x.zip"); }
/* The reverse of the case before: the id is a string and the path is missing. Both give the same
   text, as the message for a missing string does not say which argument it was. */
static ToviStatus export_path(void) { return tovi_user_data_export("", NULL); }
static ToviStatus import_path(void) { return tovi_user_data_import(NULL); }
static ToviStatus preview_path(void) { return tovi_user_data_preview(NULL); }

/* A target on the loopback interface, so that even a connect that got past its argument checks
   would not leave the machine. It serves the cases where the target is fine and the output or the
   alias is missing. */
static const ToviConnectTarget kAddr = {TOVI_TARGET_KIND_ADDR, "127.0.0.1:1", 0, NULL};
/* Never expected to run. It gives tovi_sub_open a callback, without which the call would stop at
   the callback and not get to the path. The casts to void keep the compiler from warning about
   unused parameters. */
static void raw_cb(uint8_t event, const uint8_t* data, size_t len, uint64_t reserved, uint64_t lagged, void* ud) {
  (void)event, (void)data, (void)len, (void)reserved, (void)lagged, (void)ud;
}
/* Does for the transform subscriptions what raw_cb does for the raw one: it fills the callback
   argument so that only the output is missing. */
static void tf_cb(uint8_t event, const ToviFrameTransforms* msg, void* ud) { (void)event, (void)msg, (void)ud; }
/* Exports of other result types: their failure value stands for TOVI_ERR_INVALID_ARG. */
static ToviStatus not_status(int failed) { return failed ? TOVI_ERR_INVALID_ARG : TOVI_OK; }

/* The count is given and must stay marked; as with the user list, one text covers both outputs. */
static ToviStatus scan_array(void) { return tovi_scan(NULL, &g.len); }
static ToviStatus scan_count(void) { return tovi_scan(&g.found, NULL); }
/* The first argument stays NULL in both cases of tovi_scan_devices, yet the text wanted speaks
   only of the outputs. */
static ToviStatus scan_devices_array(void) { return tovi_scan_devices(NULL, NULL, &g.len); }
static ToviStatus scan_devices_count(void) { return tovi_scan_devices(NULL, &g.found_devices, NULL); }
/* A missing target and a missing out_dev share one text, so this case and the next differ in the
   call and not in what they expect. */
static ToviStatus connect_target(void) { return tovi_connect(NULL, "a", NULL, &g.dev); }
static ToviStatus connect_out(void) { return tovi_connect(&kAddr, "a", NULL, NULL); }
/* The alias may not be NULL in spite of the parameter's name, as the text wanted says. g.dev has
   to keep its mark here: unlike tovi_auto_connect, this export does not clear the output before it
   refuses. */
static ToviStatus connect_alias(void) { return tovi_connect(&kAddr, NULL, NULL, &g.dev); }
static ToviStatus auto_connect_out(void) { return tovi_auto_connect("a", NULL); }
/* main recognises this function by its address and passes dev_nulled, as the output is cleared
   before the name is read. A second case with the same behaviour would have to be added to that
   test as well. */
static ToviStatus auto_connect_name(void) { return tovi_auto_connect(NULL, &g.dev); }
/* This export and the next two answer with a number and not a status, and -1 is their failure
   value. not_status turns it into TOVI_ERR_INVALID_ARG so that they fit the table; any other
   number becomes TOVI_OK and fails the row. */
static ToviStatus dev_name(void) { return not_status(tovi_dev_device_name(NULL, NULL, 0) == -1); }
static ToviStatus dev_serial(void) { return not_status(tovi_dev_serial_number(NULL, NULL, 0) == -1); }
static ToviStatus dev_model(void) { return not_status(tovi_dev_model(NULL, NULL, 0) == -1); }
/* Both arguments are NULL and the text wanted names out_type, so the output is checked before the
   device here. */
static ToviStatus dev_type_both(void) { return tovi_dev_device_type(NULL, NULL); }
static ToviStatus dev_type_device(void) { return tovi_dev_device_type(NULL, &g.type); }
/* The opposite order to tovi_dev_device_type: with both NULL, this export names the device. */
static ToviStatus dev_side_both(void) { return tovi_dev_handedness(NULL, NULL); }
/* The failure value is 0 here and in the next case, where the exports above give -1. A 0 alone
   says little about the reason, so these rows lean on the stored text. */
static ToviStatus dev_transport(void) { return not_status(tovi_dev_transport(NULL) == 0); }
static ToviStatus dev_connected(void) { return not_status(tovi_dev_is_connected(NULL) == 0); }
/* Three cases for one export: a missing buffer or a missing length is reported ahead of the
   device, which is NULL in all three. Only with both outputs given does the text name the device. */
static ToviStatus dev_get_out(void) { return tovi_dev_get(NULL, "x", NULL, &g.len); }
static ToviStatus dev_get_len(void) { return tovi_dev_get(NULL, "x", &g.buf, NULL); }
static ToviStatus dev_get_device(void) { return tovi_dev_get(NULL, "x", &g.buf, &g.len); }
/* The value is NULL with length 0, and the text must still be about the device. */
static ToviStatus dev_set_device(void) { return tovi_dev_set(NULL, "x", NULL, 0); }
static ToviStatus dev_execute_device(void) { return tovi_dev_execute(NULL, "x"); }
/* The parameter list and the topic list check their outputs before the device. Here the array is
   missing, and two cases further on it is the count; the text is the same kind for both. */
static ToviStatus dev_params_out(void) { return tovi_dev_list_params(NULL, NULL, &g.len); }
static ToviStatus dev_params_device(void) { return tovi_dev_list_params(NULL, &g.params, &g.len); }
/* The array is given and the count is not. The array slot has to stay marked, so nothing may be
   written through it before the count has been checked. */
static ToviStatus dev_topics_out(void) { return tovi_dev_list_topics(NULL, &g.topics, NULL); }
static ToviStatus dev_topics_device(void) { return tovi_dev_list_topics(NULL, &g.topics, &g.len); }
static ToviStatus dev_disconnect(void) { return tovi_dev_disconnect(NULL); }
/* The first of three calls that walk through the checks of tovi_sub_open by filling in one more
   argument each time: out_sub, then the callback, then the path. */
static ToviStatus sub_open_all(void) { return tovi_sub_open(NULL, NULL, NULL, NULL, NULL); }
static ToviStatus sub_open_callback(void) { return tovi_sub_open(NULL, NULL, NULL, NULL, &g.sub); }
/* The device is NULL here too, but the text wanted is the one for a missing string, so the path is
   read before the device is looked at. */
static ToviStatus sub_open_path(void) { return tovi_sub_open(NULL, NULL, raw_cb, NULL, &g.sub); }
/* The granted rate must stay marked. A 0 written there would be reported as a change, since 0 is
   not the mark. */
static ToviStatus sub_rate(void) { return tovi_sub_set_rate(NULL, 10, &g.granted); }
/* With everything NULL the output is named first; the next case gives the output and a path, which
   leaves the device. */
static ToviStatus pub_open_all(void) { return tovi_pub_open(NULL, NULL, NULL); }
static ToviStatus pub_open_device(void) { return tovi_pub_open(NULL, "x", &g.pub); }
/* No data and length 0, so that the publisher is the only argument to complain about. */
static ToviStatus pub_send(void) { return tovi_pub_send(NULL, NULL, 0); }
/* This list has no device argument, so its two outputs are the only pointers to leave out, and
   they share one text. */
static ToviStatus globals_out(void) { return tovi_list_global_topics(NULL, &g.len); }
static ToviStatus globals_count(void) { return tovi_list_global_topics(&g.topics, NULL); }
/* Both pointers are missing and out_sub is named, the same order as in tovi_sub_open. */
static ToviStatus tf_all(void) { return tovi_subscribe_tf(NULL, NULL, NULL); }
static ToviStatus tf_callback(void) { return tovi_subscribe_tf(NULL, NULL, &g.sub); }
/* Here the callback is given, so unlike the all-NULL case above, this one says nothing about which
   of the two is checked first. */
static ToviStatus tf_static_all(void) { return tovi_subscribe_tf_static(tf_cb, NULL, NULL); }
static ToviStatus tf_static_callback(void) { return tovi_subscribe_tf_static(NULL, NULL, &g.sub); }
/* The first entry is 1 and C sets the other nineteen to 0. It is passed in some of the joint cases
   below while others pass NULL in its place; the text about the device must be the same either
   way. */
static const uint8_t kMask[20] = {1};
/* Without an initialiser a static array is all zero. It only has to be a valid pointer for the
   send cases whose publisher is missing. */
static const ToviJointCommand kCmds[20];
/* This lookup and the two after it work without a device, so the output is the only pointer that
   can be missing. */
static ToviStatus h2_to_nid(void) { return tovi_hand_2_joint_index_to_nid(0, NULL); }
static ToviStatus h2_to_index(void) { return tovi_hand_2_nid_to_joint_index(1, NULL); }
static ToviStatus h2_status(void) { return tovi_hand_2_decode_joint_status(0, NULL); }
static ToviStatus h2_set_origin(void) { return tovi_hand_2_set_origin(NULL, kMask); }
/* The mask is NULL as well, in contrast to the case above. The device has to be named, whatever
   the export makes of a missing mask. */
static ToviStatus h2_clear_origin(void) { return tovi_hand_2_clear_origin(NULL, NULL); }
static ToviStatus h2_clear_fault(void) { return tovi_hand_2_clear_fault(NULL, kMask); }
static ToviStatus h2_enable(void) { return tovi_hand_2_enable(NULL, NULL); }
static ToviStatus h2_disable(void) { return tovi_hand_2_disable(NULL, kMask); }
/* Several arguments follow the device in this call and the next, and the text wanted is about the
   device in both. */
static ToviStatus h2_constant(void) { return tovi_hand_2_set_constant(NULL, 3, NULL); }
static ToviStatus h2_table(void) { return tovi_hand_2_set_position_table(NULL, 1, kMask); }
static ToviStatus h2_estop(void) { return tovi_hand_2_emergency_stop(NULL); }
static ToviStatus h2_calibrate(void) { return tovi_hand_2_calibrate_fingertip(NULL); }
/* The output is named before the device. The next case gives the output and expects it to keep its
   mark, so a failed publish leaves no handle behind, not even NULL. */
static ToviStatus h2_publish_all(void) { return tovi_hand_2_joint_command_publish(NULL, NULL); }
static ToviStatus h2_publish_device(void) { return tovi_hand_2_joint_command_publish(NULL, &g.joint_pub); }
static ToviStatus h2_send_publisher(void) { return tovi_joint_command_publisher_send(NULL, kCmds); }
/* With both pointers missing the publisher is named. Only a publisher pointer that is not NULL
   brings the check of the commands to light, which is what the next case is for. */
static ToviStatus h2_send_all(void) { return tovi_joint_command_publisher_send(NULL, NULL); }
/* Relies on the order of the checks in the export. The address is that of a marked slot in g, with
   no publisher behind it, so the call has to return before it looks inside. check_outputs then
   also shows that nothing was written through it. */
static ToviStatus h2_send_cmds(void) {
  /* Any pointer stands for a publisher: the commands are checked before it is used. */
  return tovi_joint_command_publisher_send((ToviJointCommandPublisher*)&g.joint_pub, NULL);
}
/* The serial number is given, so the missing output is the only fault, and no search for a device
   may start. */
static ToviStatus hand_connect_out(void) { return tovi_hand_connect_sn("SN", NULL, NULL); }
/* The output is given and must stay marked, like that of tovi_connect and unlike that of
   tovi_auto_connect. */
static ToviStatus hand_connect_sn(void) { return tovi_hand_connect_sn(NULL, NULL, &g.dev); }
static ToviStatus hand_enable(void) { return tovi_hand_enable(NULL); }
static ToviStatus hand_disable(void) { return tovi_hand_disable(NULL); }
static ToviStatus hand_clear(void) { return tovi_hand_clear_all_faults(NULL); }
static ToviStatus hand_set_limit(void) { return tovi_hand_set_all_effort_limit(NULL, 1.0f); }
/* This case gives the array and the next does not; both want the text about the device, so the
   device is checked first. */
static ToviStatus hand_get_limit(void) { return tovi_hand_get_all_effort_limit(NULL, g.values); }
static ToviStatus hand_get_limit_both(void) { return tovi_hand_get_all_effort_limit(NULL, NULL); }
/* One of the two outputs is given and one is not, which makes no difference while the device is
   missing: the device is named, and g.values keeps its mark. */
static ToviStatus hand_soft(void) { return tovi_hand_get_soft_limits(NULL, g.values, NULL); }
static ToviStatus hand_diag(void) { return tovi_hand_get_all_diagnostics(NULL, NULL); }
static ToviStatus hand_state(void) { return tovi_hand_read_joint_state(NULL, NULL); }
/* This export checks its output itself, so the text carries its own name. */
static ToviStatus hand_fw_out(void) { return tovi_hand_get_firmware_version(NULL, NULL); }
/* With the output given, the NULL device is only found in the generic getter that does the
   reading, and the text wanted names tovi_dev_get. If the export gained a device check of its own,
   this row would need another text. The other getters whose rows name tovi_dev_get behave alike. */
static ToviStatus hand_fw_device(void) { return tovi_hand_get_firmware_version(NULL, &g.u32); }
static ToviStatus hand_side_out(void) { return tovi_hand_get_handedness(NULL, NULL); }
static ToviStatus hand_tside_out(void) { return tovi_hand_get_tactile_handedness(NULL, NULL); }
static ToviStatus hand_volt_out(void) { return tovi_hand_get_input_voltage(NULL, NULL); }
static ToviStatus hand_temp_out(void) { return tovi_hand_get_temperature(NULL, NULL); }
static ToviStatus hand_temp_device(void) { return tovi_hand_get_temperature(NULL, &g.f32); }
/* Neither the text buffer nor the needed length may be touched. An empty string put into the
   buffer would already show, as its closing 0 is not the mark. */
static ToviStatus hand_sn_device(void) { return tovi_hand_get_product_sn(NULL, g.text, sizeof g.text, &g.needed); }
static ToviStatus hand_info_out(void) { return tovi_hand_get_tactile_device_info(NULL, NULL); }
/* The record stays marked and is not cleared, so there is nothing in it for the caller to free
   after this failure. */
static ToviStatus hand_info_device(void) { return tovi_hand_get_tactile_device_info(NULL, &g.glove_info); }
static ToviStatus hand_tdiag_out(void) { return tovi_hand_get_tactile_diagnostics(NULL, NULL); }
static ToviStatus hand_tdiag_device(void) { return tovi_hand_get_tactile_diagnostics(NULL, &g.glove_diag); }
/* Names the device first, although the tactile getters before it start with their output. The
   order differs from export to export, which is why the table spells it out for each. */
static ToviStatus hand_attached_both(void) { return tovi_hand_is_tactile_attached(NULL, NULL); }
static ToviStatus hand_publish_all(void) { return tovi_hand_joint_command_publish(NULL, NULL); }
static ToviStatus hand_publish_device(void) { return tovi_hand_joint_command_publish(NULL, &g.hand_pub); }
static ToviStatus hand_send_publisher(void) { return tovi_hand_joint_command_publisher_send(NULL, kCmds); }
/* The same trick as in h2_send_cmds, for the other publisher type: the address of a slot in g
   passes for a publisher, and the missing commands have to end the call before that address is
   used. */
static ToviStatus hand_send_cmds(void) {
  return tovi_hand_joint_command_publisher_send((ToviHandJointCommandPublisher*)&g.hand_pub, NULL);
}
/* The output is named before the device. The number between them is the same in both open cases
   and plays no part in the text. */
static ToviStatus rt_open_all(void) { return tovi_hand_realtime_controller_open(NULL, 100.0, NULL); }
static ToviStatus rt_open_device(void) { return tovi_hand_realtime_controller_open(NULL, 100.0, &g.controller); }
static ToviStatus rt_target_all(void) { return tovi_hand_realtime_controller_set_target_position(NULL, NULL); }
/* The controller is again just the address of a slot. It gets the call past the check for NULL, so
   the positions are the next thing missing. */
static ToviStatus rt_target_positions(void) {
  return tovi_hand_realtime_controller_set_target_position((ToviRealtimeController*)&g.controller, NULL);
}
static ToviStatus rt_position_all(void) { return tovi_hand_realtime_controller_get_actual_position(NULL, NULL); }
/* The same for an output: the controller pointer is not NULL, and the call has to stop at the
   missing out before it reads anything from that controller. */
static ToviStatus rt_position_out(void) {
  return tovi_hand_realtime_controller_get_actual_position((ToviRealtimeController*)&g.controller, NULL);
}
/* The array is given here, where the position getter above is called with both pointers NULL; the
   controller is named in both. */
static ToviStatus rt_effort_all(void) { return tovi_hand_realtime_controller_get_actual_effort(NULL, g.values); }
static ToviStatus rt_effort_out(void) {
  return tovi_hand_realtime_controller_get_actual_effort((ToviRealtimeController*)&g.controller, NULL);
}
static ToviStatus flash_out(void) { return tovi_hand_2_export_flash_logs(NULL, NULL, NULL); }
/* The folder and the record are given and the device is not. The record must stay marked, with no
   path in it to free, and the call has to stop before it writes a log. */
static ToviStatus flash_device(void) { return tovi_hand_2_export_flash_logs(NULL, "/tmp", &g.flash); }
static ToviStatus h2_describe_out(void) { return tovi_hand_2_describe_error(1, NULL); }
/* The device is missed only in the generic getter, so the text names tovi_dev_get; the buffer and
   the needed length stay as they were. */
static ToviStatus h2_fw_device(void) { return tovi_hand_2_get_firmware_version(NULL, g.text, sizeof g.text, &g.needed); }
static ToviStatus h2_ip_device(void) { return tovi_hand_2_get_ip(NULL, g.text, sizeof g.text, &g.needed); }
static ToviStatus h2_hw_out(void) { return tovi_hand_2_get_hw_version(NULL, NULL); }
static ToviStatus h2_hw_device(void) { return tovi_hand_2_get_hw_version(NULL, &g.hw); }
static ToviStatus h2_port_out(void) { return tovi_hand_2_get_port(NULL, NULL); }
static ToviStatus h2_port_device(void) { return tovi_hand_2_get_port(NULL, &g.port); }
/* Both pointers are NULL and the address text is reported, so this setter reads its string before
   it hands the device on. */
static ToviStatus h2_set_ip_text(void) { return tovi_hand_2_set_ip(NULL, NULL); }
/* With the text given, the missing device is noticed one layer down, and the text wanted is that
   of tovi_dev_set. */
static ToviStatus h2_set_ip_device(void) { return tovi_hand_2_set_ip(NULL, "1.2.3.4"); }
static ToviStatus h2_set_port_device(void) { return tovi_hand_2_set_port(NULL, 1); }
static ToviStatus h2_comm_out(void) { return tovi_hand_2_get_comm_diag(NULL, NULL); }
static ToviStatus h2_comm_device(void) { return tovi_hand_2_get_comm_diag(NULL, &g.comm); }
/* Checks the device itself and does so first, unlike the getters around it that check the output
   and leave the device to tovi_dev_get. */
static ToviStatus h2_online_both(void) { return tovi_hand_2_fingertip_online(NULL, NULL); }
static ToviStatus h2_online_device(void) { return tovi_hand_2_fingertip_online(NULL, g.online); }
/* Twenty zeros, used twice in one call as both gain arrays, so that the device is the only missing
   argument there. */
static const float kGains[20];
/* From here on the control and fingertip exports name the device in their own text, even when
   their outputs or inputs are missing too. */
static ToviStatus c_mode_get_both(void) { return tovi_hand_2_get_control_mode(NULL, NULL); }
static ToviStatus c_mode_set_device(void) { return tovi_hand_2_set_control_mode(NULL, 1); }
/* All four pointers are NULL and only the device is named. */
static ToviStatus c_mit_get_device(void) { return tovi_hand_2_get_all_mit_params(NULL, NULL, NULL, NULL); }
static ToviStatus c_mit_set_device(void) { return tovi_hand_2_set_all_mit_params(NULL, NULL, NULL); }
/* The one gains call with both arrays given. The asynchronous form has to refuse a missing device
   through its own status, just as the blocking one does. */
static ToviStatus c_mit_async_device(void) { return tovi_hand_2_set_all_mit_params_async(NULL, kGains, kGains); }
/* g.kp takes the limits here, though no limit is ever written in this case: the array and the mask
   must both keep their marks. */
static ToviStatus c_effort_get_device(void) { return tovi_hand_2_get_all_effort_limit(NULL, g.kp, &g.mask); }
static ToviStatus c_effort_set_device(void) { return tovi_hand_2_set_all_effort_limit(NULL, 1.0f); }
static ToviStatus c_effort_joint_device(void) { return tovi_hand_2_set_all_effort_limit_per_joint(NULL, NULL); }
static ToviStatus c_cutoff_get_device(void) { return tovi_hand_2_get_position_command_low_pass_cutoff_frequency(NULL, NULL); }
static ToviStatus c_cutoff_set_device(void) { return tovi_hand_2_set_position_command_low_pass_cutoff_frequency(NULL, 1.0f); }
static ToviStatus c_side_device(void) { return tovi_hand_2_get_handedness(NULL, &g.side32); }
static ToviStatus c_code_device(void) { return tovi_hand_2_get_joint_error_code(NULL, 0, NULL); }
static ToviStatus c_count_device(void) { return tovi_hand_2_online_joints_count(NULL, NULL); }
/* The ring finger stands for the info exports and the pinky, in the next case, for the status
   ones. */
static ToviStatus c_tip_info_device(void) { return tovi_hand_2_get_fingertip_ring_info(NULL, &g.tip_info); }
static ToviStatus c_tip_status_device(void) { return tovi_hand_2_get_fingertip_pinky_status(NULL, &g.tip_status); }


/* The glove's typed subscriptions: out_sub, then callback, then device. */
#define TYPED_CB(record) \
  static void record##_cb(uint8_t event, const record* msg, void* ud) { (void)event, (void)msg, (void)ud; }
/* Each line defines an empty callback called after its record, here ToviEmfPoseArray_cb. GLOVE_SUB
   and HAND_SUB paste the same name together for their device cases, so a record used there needs a
   line here or the build fails. One callback per record is enough: the thirteen subscriptions with
   ToviImuData share ToviImuData_cb. For GLOVE_SUB(imu_palm, ToviImuData) the results are
   imu_palm_all, imu_palm_callback and imu_palm_device, which the table names in full. */
TYPED_CB(ToviEmfPoseArray)
TYPED_CB(ToviFingertipPoses)
TYPED_CB(ToviHandJointAngles)
TYPED_CB(ToviHandSkeleton)
TYPED_CB(ToviImuData)
TYPED_CB(ToviTactileFrame)
TYPED_CB(ToviTactileZones)
TYPED_CB(ToviTactileBinary)
TYPED_CB(ToviPointCloud)
TYPED_CB(ToviTactileResidual)
TYPED_CB(ToviDiagnosticsFrame)
TYPED_CB(ToviFingertipSensorData)
TYPED_CB(ToviHandJointStates)
TYPED_CB(ToviJointDiagnosticsFrame)
TYPED_CB(ToviJointStateFrame)
TYPED_CB(ToviTactileGloveFrame)
TYPED_CB(ToviTactileGloveStatus)
#define GLOVE_SUB(name, record)                                                                          \
  static ToviStatus name##_all(void) { return tovi_glove_subscribe_##name(NULL, NULL, NULL, NULL); }        \
  static ToviStatus name##_callback(void) { return tovi_glove_subscribe_##name(NULL, NULL, NULL, &g.sub); } \
  static ToviStatus name##_device(void) { return tovi_glove_subscribe_##name(NULL, record##_cb, NULL, &g.sub); }
GLOVE_SUB(emf_poses, ToviEmfPoseArray)
GLOVE_SUB(hand_joint_angles, ToviHandJointAngles)
GLOVE_SUB(hand_skeleton, ToviHandSkeleton)
GLOVE_SUB(imu_data_index, ToviImuData)
GLOVE_SUB(imu_data_middle, ToviImuData)
GLOVE_SUB(imu_data_palm, ToviImuData)
GLOVE_SUB(imu_data_pinky, ToviImuData)
GLOVE_SUB(imu_data_ring, ToviImuData)
GLOVE_SUB(imu_data_thumb, ToviImuData)
GLOVE_SUB(imu_index, ToviImuData)
GLOVE_SUB(imu_middle, ToviImuData)
GLOVE_SUB(imu_palm, ToviImuData)
GLOVE_SUB(imu_pinky, ToviImuData)
GLOVE_SUB(imu_ring, ToviImuData)
GLOVE_SUB(imu_thumb, ToviImuData)
GLOVE_SUB(tactile, ToviTactileFrame)
GLOVE_SUB(tactile_binary, ToviTactileBinary)
GLOVE_SUB(tactile_point_cloud, ToviPointCloud)
GLOVE_SUB(tactile_residual, ToviTactileResidual)
GLOVE_SUB(tactile_zones, ToviTactileZones)
GLOVE_SUB(tip_poses, ToviFingertipPoses)
#define HAND_SUB(family, name, record)                                                                            \
  static ToviStatus family##_##name##_all(void) { return tovi_##family##_subscribe_##name(NULL, NULL, NULL, NULL); } \
  static ToviStatus family##_##name##_callback(void) {                                                           \
    return tovi_##family##_subscribe_##name(NULL, NULL, NULL, &g.sub);                                            \
  }                                                                                                              \
  static ToviStatus family##_##name##_device(void) {                                                             \
    return tovi_##family##_subscribe_##name(NULL, record##_cb, NULL, &g.sub);                                     \
  }
HAND_SUB(hand_2, diagnostics, ToviDiagnosticsFrame)
HAND_SUB(hand_2, fingertip_index_data, ToviFingertipSensorData)
HAND_SUB(hand_2, fingertip_middle_data, ToviFingertipSensorData)
HAND_SUB(hand_2, fingertip_pinky_data, ToviFingertipSensorData)
HAND_SUB(hand_2, fingertip_ring_data, ToviFingertipSensorData)
HAND_SUB(hand_2, fingertip_thumb_data, ToviFingertipSensorData)
HAND_SUB(hand_2, imu, ToviImuData)
HAND_SUB(hand_2, joint_diagnostics, ToviJointDiagnosticsFrame)
HAND_SUB(hand_2, joint_states, ToviJointStateFrame)
HAND_SUB(hand, joint_states, ToviHandJointStates)
HAND_SUB(hand, tactile_pressure_frame, ToviTactileGloveFrame)
HAND_SUB(hand, tactile_status, ToviTactileGloveStatus)

/* The offline pipeline without one: NULL pipeline comes first. */
static const ToviEmfPoseArray kNoPoses;
/* No slot is passed, so g.pipeline keeps its mark; the two create cases after this one pass it and
   find NULL there. */
static ToviStatus offline_create_out(void) { return tovi_glove_offline_create("SN", 0, NULL, NULL); }
/* The side is wrong and the serial number is missing. The text wanted is about the side and
   repeats the value -1, so the side is judged before the string is read. */
static ToviStatus offline_create_side(void) { return tovi_glove_offline_create(NULL, -1, NULL, &g.pipeline); }
/* The side 1 is accepted, which lets the call get as far as the missing serial number. */
static ToviStatus offline_create_serial(void) { return tovi_glove_offline_create(NULL, 1, NULL, &g.pipeline); }
static ToviStatus offline_handedness(void) { return tovi_glove_offline_handedness(NULL, &g.offline_value); }
/* Pipeline and output are both NULL, and the pipeline is named. This is the reverse of the many
   device getters that look at their output first. */
static ToviStatus offline_source(void) { return tovi_glove_offline_urdf_source(NULL, NULL); }
static ToviStatus offline_serial(void) { return tovi_glove_offline_serial_number(NULL, g.text, sizeof g.text, &g.needed); }
static ToviStatus offline_path(void) { return tovi_glove_offline_urdf_source_path(NULL, g.text, sizeof g.text, &g.needed); }
/* The poses and the output are given, so here the pipeline is the only NULL; the skeleton and
   fingertip cases leave out more and want the same kind of text. */
static ToviStatus offline_angles(void) { return tovi_glove_offline_compute_hand_joint_angles(NULL, &kNoPoses, &g.angles); }
static ToviStatus offline_skeleton(void) { return tovi_glove_offline_compute_hand_skeleton(NULL, NULL, &g.skeleton); }
static ToviStatus offline_tips(void) { return tovi_glove_offline_compute_tip_poses(NULL, NULL, NULL); }
/* Pastes the part into both names: OFFLINE_IMU(palm) defines offline_imu_palm, which calls
   tovi_glove_offline_compute_imu_data_palm. The poses are NULL along with the pipeline, so the
   text also shows that the pipeline is checked first. The output is given and has to keep its
   mark. */
#define OFFLINE_IMU(part) \
  static ToviStatus offline_imu_##part(void) { return tovi_glove_offline_compute_imu_data_##part(NULL, NULL, &g.imu); }
OFFLINE_IMU(palm)
OFFLINE_IMU(thumb)
OFFLINE_IMU(index)
OFFLINE_IMU(middle)
OFFLINE_IMU(ring)
OFFLINE_IMU(pinky)

/* The glove's device exports: those on one resource report the generic export's words. */
static ToviStatus glove_sn(void) { return tovi_glove_get_sn(NULL, g.text, sizeof g.text, &g.needed); }
/* No buffer and size 0, with only the needed length asked for. Even so, the missing device comes
   back as an error and the length stays marked. */
static ToviStatus glove_version(void) { return tovi_glove_get_version(NULL, NULL, 0, &g.needed); }
/* The reverse of the case above: a buffer is given, and the needed length is not wanted. The text
   must be about the device and not about the missing length. */
static ToviStatus glove_ip(void) { return tovi_glove_get_ip(NULL, g.text, sizeof g.text, NULL); }
static ToviStatus glove_hand_side(void) { return tovi_glove_get_hand_side(NULL, g.text, sizeof g.text, &g.needed); }
/* The typed getters check their output themselves and leave the device to tovi_dev_get, so the two
   cases for each of them want texts from different exports. */
static ToviStatus glove_hw_out(void) { return tovi_glove_get_hw_version(NULL, NULL); }
static ToviStatus glove_hw_device(void) { return tovi_glove_get_hw_version(NULL, &g.hw); }
static ToviStatus glove_port_out(void) { return tovi_glove_get_port(NULL, NULL); }
static ToviStatus glove_port_device(void) { return tovi_glove_get_port(NULL, &g.port); }
/* As with tovi_hand_2_set_ip, the string is read before the device is looked at. */
static ToviStatus glove_set_ip_text(void) { return tovi_glove_set_ip(NULL, NULL); }
static ToviStatus glove_set_ip_device(void) { return tovi_glove_set_ip(NULL, "10.0.0.2"); }
static ToviStatus glove_set_port(void) { return tovi_glove_set_port(NULL, 7400); }
/* Unlike the text getters above, this one names itself and not tovi_dev_get when the device is
   missing. */
static ToviStatus glove_model_path(void) { return tovi_glove_get_hand_model_path(NULL, g.text, sizeof g.text, &g.needed); }
/* The device is named although the path is missing too, the opposite order to tovi_glove_set_ip. */
static ToviStatus glove_set_model_path(void) { return tovi_glove_set_hand_model_path(NULL, NULL); }
/* The output comes first here, while the setter further down can only miss its device. */
static ToviStatus glove_sens_out(void) { return tovi_glove_get_tactile_binary_sensitivity(NULL, NULL); }
static ToviStatus glove_sens_device(void) { return tovi_glove_get_tactile_binary_sensitivity(NULL, &g.sensitivity); }
static ToviStatus glove_set_sens(void) { return tovi_glove_set_tactile_binary_sensitivity(NULL, 0.0); }
static ToviStatus glove_sync_device(void) { return tovi_glove_sync_time(NULL, NULL); }
/* Both reboot exports pass the device on unchecked, so the text wanted is that of
   tovi_dev_execute, for the glove and for the hand. */
static ToviStatus glove_reboot(void) { return tovi_glove_reboot(NULL); }
static ToviStatus hand_2_reboot(void) { return tovi_hand_2_reboot(NULL); }

/* The glove calibration: start clears *out_session once it is given. */
static void calib_cb(const ToviGloveCalibrationProgress* p, void* ud) { (void)p, (void)ud; }
static ToviStatus calib_defaults(void) { return tovi_glove_calibration_options_default(NULL); }
/* No session slot is passed, so nothing can be cleared and g.session keeps its mark. */
static ToviStatus calib_start_out(void) { return tovi_glove_calibration_start(NULL, NULL, NULL, NULL, NULL); }
/* main recognises this function by its address: the session slot is cleared before the device is
   checked, so NULL is expected there. A caller that frees its session after this failure passes
   NULL, which the free function accepts. */
static ToviStatus calib_start_device(void) { return tovi_glove_calibration_start(NULL, NULL, calib_cb, NULL, &g.session); }
/* The result is checked before the session; with a result given, the next case gets to the
   session. */
static ToviStatus calib_wait_out(void) { return tovi_glove_calibration_wait(NULL, NULL); }
static ToviStatus calib_wait_session(void) { return tovi_glove_calibration_wait(NULL, &g.calib); }
/* Either missing output gives the same text, and the output that is given must not be written:
   both are checked first. */
static ToviStatus calib_try_finished(void) { return tovi_glove_calibration_try_finish(NULL, NULL, &g.calib); }
static ToviStatus calib_try_result(void) { return tovi_glove_calibration_try_finish(NULL, &g.finished, NULL); }
/* Both outputs are given and both stay marked, so the finished flag means nothing after an error;
   the caller has to look at the status first. */
static ToviStatus calib_try_session(void) { return tovi_glove_calibration_try_finish(NULL, &g.finished, &g.calib); }
static ToviStatus calib_cancel(void) { return tovi_glove_calibration_cancel(NULL); }
static ToviStatus calib_blocking_out(void) { return tovi_glove_calibrate(NULL, NULL, NULL, NULL, NULL); }
/* The text wanted comes from tovi_glove_calibration_start, because the blocking form leaves the
   check of the device to it. The result record is not cleared on this path. */
static ToviStatus calib_blocking_device(void) { return tovi_glove_calibrate(NULL, NULL, NULL, NULL, &g.calib); }

/* The tactile calibration zeroes *out before it looks at anything else. */
static ToviStatus tactile_cal_out(void) { return tovi_glove_calibrate_tactile_blocking(NULL, NULL, NULL, NULL); }
/* main recognises this function by its address and wants the summary all zero after it, not
   marked. */
static ToviStatus tactile_cal_device(void) { return tovi_glove_calibrate_tactile_blocking(NULL, NULL, NULL, &g.tactile); }

/* One row of the table: a call, and what the host must see after it. What the call may do to its
   outputs is not part of the row but is decided in main from the call's address. */
typedef struct Case {
  /* Only printed in front of a failure. It names the export without its prefix and the argument
     that is missing. */
  const char* what;
  /* Also serves as the identity of the case: main compares it with a few known functions to choose
     which outputs should be cleared, zeroed or left alone. */
  Call call;
  ToviStatus want;
  /* Compared with strcmp, so it has to match to the last character, the name of the reporting
     export included. */
  const char* text;
} Case;

/* The rows do not depend on each other, as the shared record and the last text are reset before
   each, so they can be added or moved freely. In many rows the word first marks a call with
   several NULLs, where the text shows which one is checked before the others: create_user with all
   four NULL must name out_user. A case function does nothing until it has a row here. The text
   belongs to the export that notices the fault, which need not be the one called. */
static const Case kCases[] = {
    {"glove_subscribe_emf_poses out_sub first", emf_poses_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_emf_poses: NULL out_sub"},
    {"glove_subscribe_emf_poses callback", emf_poses_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_emf_poses: NULL callback"},
    {"glove_subscribe_emf_poses device", emf_poses_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_emf_poses: NULL device"},
    {"glove_subscribe_hand_joint_angles out_sub first", hand_joint_angles_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_hand_joint_angles: NULL out_sub"},
    {"glove_subscribe_hand_joint_angles callback", hand_joint_angles_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_hand_joint_angles: NULL callback"},
    {"glove_subscribe_hand_joint_angles device", hand_joint_angles_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_hand_joint_angles: NULL device"},
    {"glove_subscribe_hand_skeleton out_sub first", hand_skeleton_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_hand_skeleton: NULL out_sub"},
    {"glove_subscribe_hand_skeleton callback", hand_skeleton_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_hand_skeleton: NULL callback"},
    {"glove_subscribe_hand_skeleton device", hand_skeleton_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_hand_skeleton: NULL device"},
    {"glove_subscribe_imu_data_index out_sub first", imu_data_index_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_index: NULL out_sub"},
    {"glove_subscribe_imu_data_index callback", imu_data_index_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_index: NULL callback"},
    {"glove_subscribe_imu_data_index device", imu_data_index_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_index: NULL device"},
    {"glove_subscribe_imu_data_middle out_sub first", imu_data_middle_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_middle: NULL out_sub"},
    {"glove_subscribe_imu_data_middle callback", imu_data_middle_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_middle: NULL callback"},
    {"glove_subscribe_imu_data_middle device", imu_data_middle_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_middle: NULL device"},
    {"glove_subscribe_imu_data_palm out_sub first", imu_data_palm_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_palm: NULL out_sub"},
    {"glove_subscribe_imu_data_palm callback", imu_data_palm_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_palm: NULL callback"},
    {"glove_subscribe_imu_data_palm device", imu_data_palm_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_palm: NULL device"},
    {"glove_subscribe_imu_data_pinky out_sub first", imu_data_pinky_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_pinky: NULL out_sub"},
    {"glove_subscribe_imu_data_pinky callback", imu_data_pinky_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_pinky: NULL callback"},
    {"glove_subscribe_imu_data_pinky device", imu_data_pinky_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_pinky: NULL device"},
    {"glove_subscribe_imu_data_ring out_sub first", imu_data_ring_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_ring: NULL out_sub"},
    {"glove_subscribe_imu_data_ring callback", imu_data_ring_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_ring: NULL callback"},
    {"glove_subscribe_imu_data_ring device", imu_data_ring_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_ring: NULL device"},
    {"glove_subscribe_imu_data_thumb out_sub first", imu_data_thumb_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_thumb: NULL out_sub"},
    {"glove_subscribe_imu_data_thumb callback", imu_data_thumb_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_thumb: NULL callback"},
    {"glove_subscribe_imu_data_thumb device", imu_data_thumb_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_data_thumb: NULL device"},
    {"glove_subscribe_imu_index out_sub first", imu_index_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_index: NULL out_sub"},
    {"glove_subscribe_imu_index callback", imu_index_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_index: NULL callback"},
    {"glove_subscribe_imu_index device", imu_index_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_index: NULL device"},
    {"glove_subscribe_imu_middle out_sub first", imu_middle_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_middle: NULL out_sub"},
    {"glove_subscribe_imu_middle callback", imu_middle_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_middle: NULL callback"},
    {"glove_subscribe_imu_middle device", imu_middle_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_middle: NULL device"},
    {"glove_subscribe_imu_palm out_sub first", imu_palm_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_palm: NULL out_sub"},
    {"glove_subscribe_imu_palm callback", imu_palm_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_palm: NULL callback"},
    {"glove_subscribe_imu_palm device", imu_palm_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_palm: NULL device"},
    {"glove_subscribe_imu_pinky out_sub first", imu_pinky_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_pinky: NULL out_sub"},
    {"glove_subscribe_imu_pinky callback", imu_pinky_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_pinky: NULL callback"},
    {"glove_subscribe_imu_pinky device", imu_pinky_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_pinky: NULL device"},
    {"glove_subscribe_imu_ring out_sub first", imu_ring_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_ring: NULL out_sub"},
    {"glove_subscribe_imu_ring callback", imu_ring_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_ring: NULL callback"},
    {"glove_subscribe_imu_ring device", imu_ring_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_ring: NULL device"},
    {"glove_subscribe_imu_thumb out_sub first", imu_thumb_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_thumb: NULL out_sub"},
    {"glove_subscribe_imu_thumb callback", imu_thumb_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_thumb: NULL callback"},
    {"glove_subscribe_imu_thumb device", imu_thumb_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_imu_thumb: NULL device"},
    {"glove_subscribe_tactile out_sub first", tactile_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile: NULL out_sub"},
    {"glove_subscribe_tactile callback", tactile_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile: NULL callback"},
    {"glove_subscribe_tactile device", tactile_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile: NULL device"},
    {"glove_subscribe_tactile_binary out_sub first", tactile_binary_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_binary: NULL out_sub"},
    {"glove_subscribe_tactile_binary callback", tactile_binary_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_binary: NULL callback"},
    {"glove_subscribe_tactile_binary device", tactile_binary_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_binary: NULL device"},
    {"glove_subscribe_tactile_point_cloud out_sub first", tactile_point_cloud_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_point_cloud: NULL out_sub"},
    {"glove_subscribe_tactile_point_cloud callback", tactile_point_cloud_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_point_cloud: NULL callback"},
    {"glove_subscribe_tactile_point_cloud device", tactile_point_cloud_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_point_cloud: NULL device"},
    {"glove_subscribe_tactile_residual out_sub first", tactile_residual_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_residual: NULL out_sub"},
    {"glove_subscribe_tactile_residual callback", tactile_residual_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_residual: NULL callback"},
    {"glove_subscribe_tactile_residual device", tactile_residual_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_residual: NULL device"},
    {"glove_subscribe_tactile_zones out_sub first", tactile_zones_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_zones: NULL out_sub"},
    {"glove_subscribe_tactile_zones callback", tactile_zones_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_zones: NULL callback"},
    {"glove_subscribe_tactile_zones device", tactile_zones_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tactile_zones: NULL device"},
    {"glove_subscribe_tip_poses out_sub first", tip_poses_all, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tip_poses: NULL out_sub"},
    {"glove_subscribe_tip_poses callback", tip_poses_callback, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tip_poses: NULL callback"},
    {"glove_subscribe_tip_poses device", tip_poses_device, TOVI_ERR_INVALID_ARG, "tovi_glove_subscribe_tip_poses: NULL device"},
    {"hand_2_subscribe_diagnostics out_sub first", hand_2_diagnostics_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_diagnostics: NULL out_sub"},
    {"hand_2_subscribe_diagnostics callback", hand_2_diagnostics_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_diagnostics: NULL callback"},
    {"hand_2_subscribe_diagnostics device", hand_2_diagnostics_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_diagnostics: NULL device"},
    {"hand_2_subscribe_fingertip_index_data out_sub first", hand_2_fingertip_index_data_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_index_data: NULL out_sub"},
    {"hand_2_subscribe_fingertip_index_data callback", hand_2_fingertip_index_data_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_index_data: NULL callback"},
    {"hand_2_subscribe_fingertip_index_data device", hand_2_fingertip_index_data_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_index_data: NULL device"},
    {"hand_2_subscribe_fingertip_middle_data out_sub first", hand_2_fingertip_middle_data_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_middle_data: NULL out_sub"},
    {"hand_2_subscribe_fingertip_middle_data callback", hand_2_fingertip_middle_data_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_middle_data: NULL callback"},
    {"hand_2_subscribe_fingertip_middle_data device", hand_2_fingertip_middle_data_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_middle_data: NULL device"},
    {"hand_2_subscribe_fingertip_pinky_data out_sub first", hand_2_fingertip_pinky_data_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_pinky_data: NULL out_sub"},
    {"hand_2_subscribe_fingertip_pinky_data callback", hand_2_fingertip_pinky_data_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_pinky_data: NULL callback"},
    {"hand_2_subscribe_fingertip_pinky_data device", hand_2_fingertip_pinky_data_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_pinky_data: NULL device"},
    {"hand_2_subscribe_fingertip_ring_data out_sub first", hand_2_fingertip_ring_data_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_ring_data: NULL out_sub"},
    {"hand_2_subscribe_fingertip_ring_data callback", hand_2_fingertip_ring_data_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_ring_data: NULL callback"},
    {"hand_2_subscribe_fingertip_ring_data device", hand_2_fingertip_ring_data_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_ring_data: NULL device"},
    {"hand_2_subscribe_fingertip_thumb_data out_sub first", hand_2_fingertip_thumb_data_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_thumb_data: NULL out_sub"},
    {"hand_2_subscribe_fingertip_thumb_data callback", hand_2_fingertip_thumb_data_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_thumb_data: NULL callback"},
    {"hand_2_subscribe_fingertip_thumb_data device", hand_2_fingertip_thumb_data_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_fingertip_thumb_data: NULL device"},
    {"hand_2_subscribe_imu out_sub first", hand_2_imu_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_imu: NULL out_sub"},
    {"hand_2_subscribe_imu callback", hand_2_imu_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_imu: NULL callback"},
    {"hand_2_subscribe_imu device", hand_2_imu_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_imu: NULL device"},
    {"hand_2_subscribe_joint_diagnostics out_sub first", hand_2_joint_diagnostics_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_joint_diagnostics: NULL out_sub"},
    {"hand_2_subscribe_joint_diagnostics callback", hand_2_joint_diagnostics_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_joint_diagnostics: NULL callback"},
    {"hand_2_subscribe_joint_diagnostics device", hand_2_joint_diagnostics_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_joint_diagnostics: NULL device"},
    {"hand_2_subscribe_joint_states out_sub first", hand_2_joint_states_all, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_joint_states: NULL out_sub"},
    {"hand_2_subscribe_joint_states callback", hand_2_joint_states_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_joint_states: NULL callback"},
    {"hand_2_subscribe_joint_states device", hand_2_joint_states_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_subscribe_joint_states: NULL device"},
    {"hand_subscribe_joint_states out_sub first", hand_joint_states_all, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_joint_states: NULL out_sub"},
    {"hand_subscribe_joint_states callback", hand_joint_states_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_joint_states: NULL callback"},
    {"hand_subscribe_joint_states device", hand_joint_states_device, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_joint_states: NULL device"},
    {"hand_subscribe_tactile_pressure_frame out_sub first", hand_tactile_pressure_frame_all, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_tactile_pressure_frame: NULL out_sub"},
    {"hand_subscribe_tactile_pressure_frame callback", hand_tactile_pressure_frame_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_tactile_pressure_frame: NULL callback"},
    {"hand_subscribe_tactile_pressure_frame device", hand_tactile_pressure_frame_device, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_tactile_pressure_frame: NULL device"},
    {"hand_subscribe_tactile_status out_sub first", hand_tactile_status_all, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_tactile_status: NULL out_sub"},
    {"hand_subscribe_tactile_status callback", hand_tactile_status_callback, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_tactile_status: NULL callback"},
    {"hand_subscribe_tactile_status device", hand_tactile_status_device, TOVI_ERR_INVALID_ARG, "tovi_hand_subscribe_tactile_status: NULL device"},
    {"glove_offline_create out_pipeline", offline_create_out, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_create: NULL out_pipeline"},
    {"glove_offline_create hand_side before serial", offline_create_side, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_create: unknown hand_side -1"},
    {"glove_offline_create serial_number", offline_create_serial, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"glove_offline_handedness pipeline", offline_handedness, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_handedness: NULL pipeline"},
    {"glove_offline_urdf_source pipeline first", offline_source, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_urdf_source: NULL pipeline"},
    {"glove_offline_serial_number pipeline", offline_serial, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_serial_number: NULL pipeline"},
    {"glove_offline_urdf_source_path pipeline", offline_path, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_urdf_source_path: NULL pipeline"},
    {"glove_offline_compute_hand_joint_angles pipeline", offline_angles, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_hand_joint_angles: NULL pipeline"},
    {"glove_offline_compute_hand_skeleton pipeline first", offline_skeleton, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_hand_skeleton: NULL pipeline"},
    {"glove_offline_compute_tip_poses pipeline first", offline_tips, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_tip_poses: NULL pipeline"},
    {"glove_offline_compute_imu_data_palm pipeline first", offline_imu_palm, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_imu_data_palm: NULL pipeline"},
    {"glove_offline_compute_imu_data_thumb pipeline first", offline_imu_thumb, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_imu_data_thumb: NULL pipeline"},
    {"glove_offline_compute_imu_data_index pipeline first", offline_imu_index, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_imu_data_index: NULL pipeline"},
    {"glove_offline_compute_imu_data_middle pipeline first", offline_imu_middle, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_imu_data_middle: NULL pipeline"},
    {"glove_offline_compute_imu_data_ring pipeline first", offline_imu_ring, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_imu_data_ring: NULL pipeline"},
    {"glove_offline_compute_imu_data_pinky pipeline first", offline_imu_pinky, TOVI_ERR_INVALID_ARG,
     "tovi_glove_offline_compute_imu_data_pinky: NULL pipeline"},
    {"describe_error code", describe_code, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"describe_error out", describe_out, TOVI_ERR_INVALID_ARG, "tovi_describe_error: NULL out"},
    {"decode_hw_version out", hw_out, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL out"},
    {"decode_hw_version out first", hw_out_and_bytes, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL out"},
    {"decode_hw_version bytes", hw_bytes, TOVI_ERR_INVALID_ARG, "__tovi_decode_hw_version: NULL bytes with non-zero len"},
    {"create_user display_name", create_name, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"create_user out_user", create_out, TOVI_ERR_INVALID_ARG, "tovi_create_user: NULL out_user"},
    {"create_user out_user first", create_all, TOVI_ERR_INVALID_ARG, "tovi_create_user: NULL out_user"},
    {"current_user out_user", current_out, TOVI_ERR_INVALID_ARG, "tovi_current_user: NULL out_user"},
    {"list_users out_users", list_users_ptr, TOVI_ERR_INVALID_ARG, "tovi_list_users: NULL out parameter"},
    {"list_users out_count", list_count_ptr, TOVI_ERR_INVALID_ARG, "tovi_list_users: NULL out parameter"},
    {"switch_user user_id", switch_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"switch_user out_user", switch_out, TOVI_ERR_INVALID_ARG, "tovi_switch_user: NULL out_user"},
    {"switch_to_default_user out_user", switch_default_out, TOVI_ERR_INVALID_ARG,
     "tovi_switch_to_default_user: NULL out_user"},
    {"update_user user_id", update_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"update_user update", update_update, TOVI_ERR_INVALID_ARG, "tovi_update_user: NULL update"},
    {"update_user out_user", update_out, TOVI_ERR_INVALID_ARG, "tovi_update_user: NULL out_user"},
    {"update_user out_user first", update_out_and_update, TOVI_ERR_INVALID_ARG, "tovi_update_user: NULL out_user"},
    {"delete_user user_id", delete_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_export user_id", export_id, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_export output_path", export_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_import archive_path", import_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"user_data_preview archive_path", preview_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"scan out_array", scan_array, TOVI_ERR_INVALID_ARG, "tovi_scan: NULL out parameter"},
    {"scan out_count", scan_count, TOVI_ERR_INVALID_ARG, "tovi_scan: NULL out parameter"},
    {"scan_devices out_array", scan_devices_array, TOVI_ERR_INVALID_ARG, "tovi_scan_devices: NULL out parameter"},
    {"scan_devices out_count", scan_devices_count, TOVI_ERR_INVALID_ARG, "tovi_scan_devices: NULL out parameter"},
    {"connect target", connect_target, TOVI_ERR_INVALID_ARG, "tovi_connect: NULL target or out_dev"},
    {"connect out_dev", connect_out, TOVI_ERR_INVALID_ARG, "tovi_connect: NULL target or out_dev"},
    {"connect alias", connect_alias, TOVI_ERR_INVALID_ARG, "tovi_connect: alias_or_null must not be NULL"},
    {"auto_connect out_dev", auto_connect_out, TOVI_ERR_INVALID_ARG, "tovi_auto_connect: NULL out_dev"},
    {"auto_connect device_name", auto_connect_name, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"dev_device_name device", dev_name, TOVI_ERR_INVALID_ARG, "tovi_dev_device_name: NULL device"},
    {"dev_serial_number device", dev_serial, TOVI_ERR_INVALID_ARG, "tovi_dev_serial_number: NULL device"},
    {"dev_model device", dev_model, TOVI_ERR_INVALID_ARG, "tovi_dev_model: NULL device"},
    {"dev_device_type out first", dev_type_both, TOVI_ERR_INVALID_ARG, "tovi_dev_device_type: NULL out_type"},
    {"dev_device_type device", dev_type_device, TOVI_ERR_INVALID_ARG, "tovi_dev_device_type: NULL device"},
    {"dev_handedness device first", dev_side_both, TOVI_ERR_INVALID_ARG, "tovi_dev_handedness: NULL device"},
    {"dev_transport device", dev_transport, TOVI_ERR_INVALID_ARG, "tovi_dev_transport: NULL device"},
    {"dev_is_connected device", dev_connected, TOVI_ERR_INVALID_ARG, "tovi_dev_is_connected: NULL device"},
    {"dev_get out_buf first", dev_get_out, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL out parameter"},
    {"dev_get out_len first", dev_get_len, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL out parameter"},
    {"dev_get device", dev_get_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"dev_set device", dev_set_device, TOVI_ERR_INVALID_ARG, "tovi_dev_set: NULL device"},
    {"dev_execute device", dev_execute_device, TOVI_ERR_INVALID_ARG, "tovi_dev_execute: NULL device"},
    {"dev_list_params out first", dev_params_out, TOVI_ERR_INVALID_ARG, "tovi_dev_list_params: NULL out"},
    {"dev_list_params device", dev_params_device, TOVI_ERR_INVALID_ARG, "tovi_dev_list_params: NULL device"},
    {"dev_list_topics out first", dev_topics_out, TOVI_ERR_INVALID_ARG, "tovi_dev_list_topics: NULL out"},
    {"dev_list_topics device", dev_topics_device, TOVI_ERR_INVALID_ARG, "tovi_dev_list_topics: NULL device"},
    {"dev_disconnect device", dev_disconnect, TOVI_ERR_INVALID_ARG, "tovi_dev_disconnect: NULL device"},
    {"sub_open out_sub first", sub_open_all, TOVI_ERR_INVALID_ARG, "tovi_sub_open: NULL out_sub"},
    {"sub_open callback", sub_open_callback, TOVI_ERR_INVALID_ARG, "tovi_sub_open: NULL callback"},
    {"sub_open path", sub_open_path, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"sub_set_rate sub", sub_rate, TOVI_ERR_INVALID_ARG, "tovi_sub_set_rate: NULL sub"},
    {"pub_open out_pub first", pub_open_all, TOVI_ERR_INVALID_ARG, "tovi_pub_open: NULL out_pub"},
    {"pub_open device", pub_open_device, TOVI_ERR_INVALID_ARG, "tovi_pub_open: NULL device"},
    {"pub_send publisher", pub_send, TOVI_ERR_INVALID_ARG, "tovi_pub_send: NULL publisher"},
    {"list_global_topics out", globals_out, TOVI_ERR_INVALID_ARG, "tovi_list_global_topics: NULL out parameter"},
    {"list_global_topics out_count", globals_count, TOVI_ERR_INVALID_ARG,
     "tovi_list_global_topics: NULL out parameter"},
    {"subscribe_tf out_sub first", tf_all, TOVI_ERR_INVALID_ARG, "tovi_subscribe_tf: NULL out_sub"},
    {"subscribe_tf callback", tf_callback, TOVI_ERR_INVALID_ARG, "tovi_subscribe_tf: NULL callback"},
    {"subscribe_tf_static out_sub", tf_static_all, TOVI_ERR_INVALID_ARG, "tovi_subscribe_tf_static: NULL out_sub"},
    {"subscribe_tf_static callback", tf_static_callback, TOVI_ERR_INVALID_ARG,
     "tovi_subscribe_tf_static: NULL callback"},
    {"hand_2_joint_index_to_nid out", h2_to_nid, TOVI_ERR_INVALID_ARG, "tovi_hand_2_joint_index_to_nid: NULL out"},
    {"hand_2_nid_to_joint_index out", h2_to_index, TOVI_ERR_INVALID_ARG, "tovi_hand_2_nid_to_joint_index: NULL out"},
    {"hand_2_decode_joint_status out", h2_status, TOVI_ERR_INVALID_ARG, "tovi_hand_2_decode_joint_status: NULL out"},
    {"hand_2_set_origin device", h2_set_origin, TOVI_ERR_INVALID_ARG, "tovi_hand_2_set_origin: NULL device"},
    {"hand_2_clear_origin device", h2_clear_origin, TOVI_ERR_INVALID_ARG, "tovi_hand_2_clear_origin: NULL device"},
    {"hand_2_clear_fault device", h2_clear_fault, TOVI_ERR_INVALID_ARG, "tovi_hand_2_clear_fault: NULL device"},
    {"hand_2_enable device", h2_enable, TOVI_ERR_INVALID_ARG, "tovi_hand_2_enable: NULL device"},
    {"hand_2_disable device", h2_disable, TOVI_ERR_INVALID_ARG, "tovi_hand_2_disable: NULL device"},
    {"hand_2_set_constant device", h2_constant, TOVI_ERR_INVALID_ARG, "tovi_hand_2_set_constant: NULL device"},
    {"hand_2_set_position_table device", h2_table, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_position_table: NULL device"},
    {"hand_2_emergency_stop device", h2_estop, TOVI_ERR_INVALID_ARG, "tovi_hand_2_emergency_stop: NULL device"},
    {"hand_2_calibrate_fingertip device", h2_calibrate, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_calibrate_fingertip: NULL device"},
    {"hand_2_joint_command_publish out_pub first", h2_publish_all, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_joint_command_publish: NULL out_pub"},
    {"hand_2_joint_command_publish device", h2_publish_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_joint_command_publish: NULL device"},
    {"joint_command_publisher_send publisher", h2_send_publisher, TOVI_ERR_INVALID_ARG,
     "tovi_joint_command_publisher_send: NULL publisher"},
    {"joint_command_publisher_send publisher first", h2_send_all, TOVI_ERR_INVALID_ARG,
     "tovi_joint_command_publisher_send: NULL publisher"},
    {"joint_command_publisher_send cmds", h2_send_cmds, TOVI_ERR_INVALID_ARG,
     "tovi_joint_command_publisher_send: NULL cmds"},
    {"hand_connect_sn out", hand_connect_out, TOVI_ERR_INVALID_ARG, "tovi_hand_connect_sn: NULL out"},
    {"hand_connect_sn sn", hand_connect_sn, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"hand_enable device", hand_enable, TOVI_ERR_INVALID_ARG, "tovi_hand_enable: NULL device"},
    {"hand_disable device", hand_disable, TOVI_ERR_INVALID_ARG, "tovi_hand_disable: NULL device"},
    {"hand_clear_all_faults device", hand_clear, TOVI_ERR_INVALID_ARG, "tovi_hand_clear_all_faults: NULL device"},
    {"hand_set_all_effort_limit device", hand_set_limit, TOVI_ERR_INVALID_ARG,
     "tovi_hand_set_all_effort_limit: NULL device"},
    {"hand_get_all_effort_limit device", hand_get_limit, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_all_effort_limit: NULL device"},
    {"hand_get_all_effort_limit device first", hand_get_limit_both, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_all_effort_limit: NULL device"},
    {"hand_get_soft_limits device first", hand_soft, TOVI_ERR_INVALID_ARG, "tovi_hand_get_soft_limits: NULL device"},
    {"hand_get_all_diagnostics device first", hand_diag, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_all_diagnostics: NULL device"},
    {"hand_read_joint_state device first", hand_state, TOVI_ERR_INVALID_ARG, "tovi_hand_read_joint_state: NULL device"},
    {"hand_get_firmware_version out first", hand_fw_out, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_firmware_version: NULL out"},
    {"hand_get_firmware_version device", hand_fw_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_get_handedness out", hand_side_out, TOVI_ERR_INVALID_ARG, "tovi_hand_get_handedness: NULL out"},
    {"hand_get_tactile_handedness out", hand_tside_out, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_tactile_handedness: NULL out"},
    {"hand_get_input_voltage out", hand_volt_out, TOVI_ERR_INVALID_ARG, "tovi_hand_get_input_voltage: NULL out"},
    {"hand_get_temperature out", hand_temp_out, TOVI_ERR_INVALID_ARG, "tovi_hand_get_temperature: NULL out"},
    {"hand_get_temperature device", hand_temp_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_get_product_sn device", hand_sn_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_get_tactile_device_info out", hand_info_out, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_tactile_device_info: NULL out"},
    {"hand_get_tactile_device_info device", hand_info_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_get_tactile_diagnostics out", hand_tdiag_out, TOVI_ERR_INVALID_ARG,
     "tovi_hand_get_tactile_diagnostics: NULL out"},
    {"hand_get_tactile_diagnostics device", hand_tdiag_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_is_tactile_attached device first", hand_attached_both, TOVI_ERR_INVALID_ARG,
     "tovi_hand_is_tactile_attached: NULL device"},
    {"hand_joint_command_publish out_pub first", hand_publish_all, TOVI_ERR_INVALID_ARG,
     "tovi_hand_joint_command_publish: NULL out_pub"},
    {"hand_joint_command_publish device", hand_publish_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_joint_command_publish: NULL device"},
    {"hand_joint_command_publisher_send publisher", hand_send_publisher, TOVI_ERR_INVALID_ARG,
     "tovi_hand_joint_command_publisher_send: NULL publisher"},
    {"hand_joint_command_publisher_send cmds", hand_send_cmds, TOVI_ERR_INVALID_ARG,
     "tovi_hand_joint_command_publisher_send: NULL cmds"},
    {"hand_realtime_controller_open out first", rt_open_all, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_open: NULL out"},
    {"hand_realtime_controller_open device", rt_open_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_open: NULL device"},
    {"realtime set_target_position controller first", rt_target_all, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_set_target_position: NULL controller"},
    {"realtime set_target_position positions", rt_target_positions, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_set_target_position: NULL positions"},
    {"realtime get_actual_position controller first", rt_position_all, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_get_actual_position: NULL controller"},
    {"realtime get_actual_position out", rt_position_out, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_get_actual_position: NULL out"},
    {"realtime get_actual_effort controller", rt_effort_all, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_get_actual_effort: NULL controller"},
    {"realtime get_actual_effort out", rt_effort_out, TOVI_ERR_INVALID_ARG,
     "tovi_hand_realtime_controller_get_actual_effort: NULL out"},
    {"hand_2_export_flash_logs out first", flash_out, TOVI_ERR_INVALID_ARG, "tovi_hand_2_export_flash_logs: NULL out"},
    {"hand_2_export_flash_logs device", flash_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_export_flash_logs: NULL device"},
    {"hand_2_describe_error out", h2_describe_out, TOVI_ERR_INVALID_ARG, "tovi_hand_2_describe_error: NULL out"},
    {"hand_2_get_firmware_version device", h2_fw_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_2_get_ip device", h2_ip_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_2_get_hw_version out first", h2_hw_out, TOVI_ERR_INVALID_ARG, "tovi_hand_2_get_hw_version: NULL out"},
    {"hand_2_get_hw_version device", h2_hw_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_2_get_port out first", h2_port_out, TOVI_ERR_INVALID_ARG, "tovi_hand_2_get_port: NULL out"},
    {"hand_2_get_port device", h2_port_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_2_set_ip ip first", h2_set_ip_text, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"hand_2_set_ip device", h2_set_ip_device, TOVI_ERR_INVALID_ARG, "tovi_dev_set: NULL device"},
    {"hand_2_set_port device", h2_set_port_device, TOVI_ERR_INVALID_ARG, "tovi_dev_set: NULL device"},
    {"hand_2_get_comm_diag out first", h2_comm_out, TOVI_ERR_INVALID_ARG, "tovi_hand_2_get_comm_diag: NULL out"},
    {"hand_2_get_comm_diag device", h2_comm_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"hand_2_fingertip_online device first", h2_online_both, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_fingertip_online: NULL device"},
    {"hand_2_fingertip_online device", h2_online_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_fingertip_online: NULL device"},
    {"hand_2_get_control_mode device first", c_mode_get_both, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_control_mode: NULL device"},
    {"hand_2_set_control_mode device", c_mode_set_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_control_mode: NULL device"},
    {"hand_2_get_all_mit_params device first", c_mit_get_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_all_mit_params: NULL device"},
    {"hand_2_set_all_mit_params device first", c_mit_set_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_all_mit_params: NULL device"},
    {"hand_2_set_all_mit_params_async device", c_mit_async_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_all_mit_params_async: NULL device"},
    {"hand_2_get_all_effort_limit device", c_effort_get_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_all_effort_limit: NULL device"},
    {"hand_2_set_all_effort_limit device", c_effort_set_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_all_effort_limit: NULL device"},
    {"hand_2_set_all_effort_limit_per_joint device first", c_effort_joint_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_all_effort_limit_per_joint: NULL device"},
    {"cutoff get device first", c_cutoff_get_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_position_command_low_pass_cutoff_frequency: NULL device"},
    {"cutoff set device", c_cutoff_set_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_set_position_command_low_pass_cutoff_frequency: NULL device"},
    {"hand_2_get_handedness device", c_side_device, TOVI_ERR_INVALID_ARG, "tovi_hand_2_get_handedness: NULL device"},
    {"hand_2_get_joint_error_code device first", c_code_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_joint_error_code: NULL device"},
    {"hand_2_online_joints_count device first", c_count_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_online_joints_count: NULL device"},
    {"fingertip info device", c_tip_info_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_fingertip_ring_info: NULL device"},
    {"fingertip status device", c_tip_status_device, TOVI_ERR_INVALID_ARG,
     "tovi_hand_2_get_fingertip_pinky_status: NULL device"},
    {"glove_get_sn device", glove_sn, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"glove_get_version device", glove_version, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"glove_get_ip device", glove_ip, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"glove_get_hand_side device", glove_hand_side, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"glove_get_hw_version out first", glove_hw_out, TOVI_ERR_INVALID_ARG, "tovi_glove_get_hw_version: NULL out"},
    {"glove_get_hw_version device", glove_hw_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"glove_get_port out first", glove_port_out, TOVI_ERR_INVALID_ARG, "tovi_glove_get_port: NULL out"},
    {"glove_get_port device", glove_port_device, TOVI_ERR_INVALID_ARG, "tovi_dev_get: NULL device"},
    {"glove_set_ip text first", glove_set_ip_text, TOVI_ERR_INVALID_ARG, "null string pointer"},
    {"glove_set_ip device", glove_set_ip_device, TOVI_ERR_INVALID_ARG, "tovi_dev_set: NULL device"},
    {"glove_set_port device", glove_set_port, TOVI_ERR_INVALID_ARG, "tovi_dev_set: NULL device"},
    {"glove_get_hand_model_path device", glove_model_path, TOVI_ERR_INVALID_ARG, "tovi_glove_get_hand_model_path: NULL device"},
    {"glove_set_hand_model_path device first", glove_set_model_path, TOVI_ERR_INVALID_ARG,
     "tovi_glove_set_hand_model_path: NULL device"},
    {"glove_get_tactile_binary_sensitivity out first", glove_sens_out, TOVI_ERR_INVALID_ARG,
     "tovi_glove_get_tactile_binary_sensitivity: NULL out_sensitivity"},
    {"glove_get_tactile_binary_sensitivity device", glove_sens_device, TOVI_ERR_INVALID_ARG,
     "tovi_glove_get_tactile_binary_sensitivity: NULL device"},
    {"glove_set_tactile_binary_sensitivity device first", glove_set_sens, TOVI_ERR_INVALID_ARG,
     "tovi_glove_set_tactile_binary_sensitivity: NULL device"},
    {"glove_sync_time device first", glove_sync_device, TOVI_ERR_INVALID_ARG, "tovi_glove_sync_time: NULL device"},
    {"glove_reboot device", glove_reboot, TOVI_ERR_INVALID_ARG, "tovi_dev_execute: NULL device"},
    {"hand_2_reboot device", hand_2_reboot, TOVI_ERR_INVALID_ARG, "tovi_dev_execute: NULL device"},
    {"glove_calibration_options_default out", calib_defaults, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibration_options_default: NULL out_options"},
    {"glove_calibration_start out_session first", calib_start_out, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibration_start: NULL out_session"},
    {"glove_calibration_start device", calib_start_device, TOVI_ERR_INVALID_ARG, "tovi_glove_calibration_start: NULL device"},
    {"glove_calibration_wait out_result first", calib_wait_out, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibration_wait: NULL out_result"},
    {"glove_calibration_wait session", calib_wait_session, TOVI_ERR_INVALID_ARG, "tovi_glove_calibration_wait: NULL session"},
    {"glove_calibration_try_finish out_finished", calib_try_finished, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibration_try_finish: NULL out parameter"},
    {"glove_calibration_try_finish out_result", calib_try_result, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibration_try_finish: NULL out parameter"},
    {"glove_calibration_try_finish session", calib_try_session, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibration_try_finish: NULL session"},
    {"glove_calibration_cancel session", calib_cancel, TOVI_ERR_INVALID_ARG, "tovi_glove_calibration_cancel: NULL session"},
    {"glove_calibrate out_result first", calib_blocking_out, TOVI_ERR_INVALID_ARG, "tovi_glove_calibrate: NULL out_result"},
    {"glove_calibrate device", calib_blocking_device, TOVI_ERR_INVALID_ARG, "tovi_glove_calibration_start: NULL device"},
    {"glove_calibrate_tactile_blocking out first", tactile_cal_out, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibrate_tactile_blocking: NULL out"},
    {"glove_calibrate_tactile_blocking device", tactile_cal_device, TOVI_ERR_INVALID_ARG,
     "tovi_glove_calibrate_tactile_blocking: NULL device"},
};

/* Reports and carries on, so that one run shows all the failing checks. The text goes to stderr,
   and the count decides the exit status later. */
static void fail(const char* what, const char* why) {
  fprintf(stderr, "%s: %s\n", what, why);
  ++g_failures;
}

/* A text that no case stores, so each case's own text is seen. */
static void reset_last_error(void) {
  /* A local record and not g.desc, which has to keep the mark that mark() has just given it. The
     reset matters because neighbouring rows can want the same text, as the two tovi_scan rows do:
     a second call that stored nothing would otherwise pass on the text left by the first. */
  ToviErrorDescription d;
  (void)tovi_describe_error("not-a-code", &d);
}

/* Runs after each case and looks at all the slots, not just those the case passed, so a write to
   the wrong place shows as well. Left out are update, which is an input, and pipeline, session and
   tactile, which main tests itself. The two flags name the exceptions: describe_zeroed wants the
   description all zero, and dev_nulled wants the device pointer NULL. Both are 0 for the other
   cases. */
static void check_outputs(const char* what, int describe_zeroed, int dev_nulled) {
  /* A record that keeps its mark also means the host has nothing to free after a failed call, and
     the loop frees nothing. */
  if (!marked(&g.user, sizeof g.user)) fail(what, "wrote a user record");
  if (!marked(&g.found, sizeof g.found) || !marked(&g.found_devices, sizeof g.found_devices)) fail(what, "wrote a scan");
  /* tovi_auto_connect sets *out_dev to NULL before it reads the name. */
  if (dev_nulled ? g.dev != NULL : !marked(&g.dev, sizeof g.dev)) fail(what, "device output not as expected");
  /* g.len is also the count for scans and lists, so this message can be about tovi_scan or
     tovi_dev_list_params and not only about tovi_dev_get. */
  if (!marked(&g.buf, sizeof g.buf) || !marked(&g.len, sizeof g.len)) fail(what, "wrote a buffer output");
  if (!marked(&g.params, sizeof g.params) || !marked(&g.topics, sizeof g.topics)) fail(what, "wrote a list");
  /* A failed open is expected to leave the handle as it was, not to set it to NULL, so a host that
     closes handles after errors has to set them to NULL beforehand. */
  if (!marked(&g.sub, sizeof g.sub) || !marked(&g.pub, sizeof g.pub)) fail(what, "wrote a handle");
  if (!marked(&g.type, sizeof g.type) || !marked(&g.side, sizeof g.side) || !marked(&g.granted, sizeof g.granted)) {
    fail(what, "wrote a value");
  }
  if (!marked(&g.users, sizeof g.users) || !marked(&g.count, sizeof g.count)) fail(what, "wrote a list output");
  /* Shared by the decoder and by the hardware version getters of the glove and the hand. */
  if (!marked(&g.hw, sizeof g.hw)) fail(what, "wrote the version");
  /* The mark on joint_pub counts twice: the failed publish did not store a handle, and
     h2_send_cmds, which passes this slot's address as its publisher, did not write through it. */
  if (!marked(&g.nid, sizeof g.nid) || !marked(&g.joint_status, sizeof g.joint_status) ||
      !marked(&g.joint_pub, sizeof g.joint_pub)) {
    fail(what, "wrote a hand output");
  }
  /* The arrays are passed without an ampersand, but sizeof still gives their full size, 80 bytes
     for the twenty floats of values, so a write to the last element is seen as well as one to the
     first. */
  if (!marked(g.values, sizeof g.values) || !marked(g.joint_diag, sizeof g.joint_diag) || !marked(&g.u32, sizeof g.u32) ||
      !marked(&g.f32, sizeof g.f32) || !marked(g.text, sizeof g.text) || !marked(&g.needed, sizeof g.needed) ||
      !marked(&g.glove_info, sizeof g.glove_info) || !marked(&g.glove_diag, sizeof g.glove_diag) ||
      !marked(&g.hand_pub, sizeof g.hand_pub) || !marked(&g.controller, sizeof g.controller) ||
      !marked(&g.flash, sizeof g.flash) || !marked(&g.comm, sizeof g.comm) || !marked(g.online, sizeof g.online) ||
      !marked(&g.port, sizeof g.port) || !marked(&g.mode, sizeof g.mode) || !marked(g.kp, sizeof g.kp) ||
      !marked(g.kd, sizeof g.kd) || !marked(&g.mask, sizeof g.mask) || !marked(&g.side32, sizeof g.side32) ||
      !marked(&g.tip_info, sizeof g.tip_info) || !marked(&g.tip_status, sizeof g.tip_status)) {
    fail(what, "wrote a first-generation hand output");
  }
  /* The compute exports may fill their records only once they have a pipeline; clearing one
     beforehand would be reported here. */
  if (!marked(&g.angles, sizeof g.angles) || !marked(&g.skeleton, sizeof g.skeleton) || !marked(&g.tips, sizeof g.tips) ||
      !marked(&g.imu, sizeof g.imu) || !marked(&g.offline_value, sizeof g.offline_value)) {
    fail(what, "wrote an offline pipeline output");
  }
  /* The finished flag is part of this test, so an export that stored a plain 0 before refusing the
     NULL session would fail it. */
  if (!marked(&g.sensitivity, sizeof g.sensitivity) || !marked(&g.sync, sizeof g.sync) ||
      !marked(&g.calib_options, sizeof g.calib_options) || !marked(&g.calib, sizeof g.calib) ||
      !marked(&g.finished, sizeof g.finished)) {
    fail(what, "wrote a glove output");
  }
  /* tovi_describe_error zeroes its record before it reads the code. */
  if (describe_zeroed ? !all_zero(&g.desc, sizeof g.desc) : !marked(&g.desc, sizeof g.desc)) {
    fail(what, "description record not as expected");
  }
}

/* Releases and decoders with NULL: nothing happens, no text is stored. */
static int g_events;
/* Counts only the event the decoder should send for bad input, an Error with no message. A Data
   event, or an Error that carries a record, is not counted and so makes the test of the count
   fail. */
static void imu_cb(uint8_t event, const ToviImuData* msg, void* user_data) {
  (void)user_data;
  if (event == TOVI_SUB_EVENT_ERROR && msg == NULL) ++g_events;
}

/* Covers the functions that return no status, which therefore have no place in the table. First
   the release functions get NULL and must not change the stored text; then two decoders get a NULL
   each and must report it. main calls it after the table, when the marks in g are no longer
   needed. */
static void check_releases_and_decoders(void) {
  const char* before;
  reset_last_error();
  /* The pointer itself is kept, after a reset that made sure a text is there. The test after the
     releases compares it with what tovi_last_error gives then. */
  before = tovi_last_error();
  tovi_buffer_free(NULL, 0);
  /* A NULL buffer with a length other than 0 must be left alone as well, so the length alone may
     not lead the function to touch memory. */
  tovi_buffer_free(NULL, 16);
  /* The reverse: a pointer that is not NULL with length 0. It points at g, which did not come from
     an allocator, so the call has to do nothing; freeing it would be undefined behaviour. */
  tovi_buffer_free((uint8_t*)&g, 0);
  /* The count of 3 is deliberate here and in the array frees below. A function that walked the
     entries before checking the pointer would read through NULL. */
  tovi_discovered_free(NULL, 3);
  tovi_discovered_device_free(NULL, 3);
  tovi_topic_array_free(NULL, 3);
  tovi_param_array_free(NULL, 3);
  tovi_fingertip_poses_free(NULL);
  tovi_user_info_free(NULL);
  tovi_user_info_array_free(NULL, 5);
  /* Closing or releasing a handle that was never opened is allowed, so a host can clean up after a
     failed open without asking which handles it got. */
  tovi_dev_release(NULL);
  tovi_sub_close(NULL);
  tovi_pub_close(NULL);
  tovi_joint_command_publisher_close(NULL);
  tovi_hand_joint_command_publisher_close(NULL);
  tovi_hand_realtime_controller_close(NULL);
  /* These take a pointer to a record and free what is inside it, so they have to check the record
     pointer before they read the members. */
  tovi_tactile_glove_device_info_free(NULL);
  tovi_tactile_glove_diagnostics_free(NULL);
  tovi_hand_2_flash_log_export_free(NULL);
  tovi_hand_communication_diagnostics_free(NULL);
  tovi_glove_offline_free(NULL);
  tovi_hand_joint_angles_free(NULL);
  tovi_hand_skeleton_free(NULL);
  tovi_hw_version_free(NULL);
  tovi_glove_calibration_session_free(NULL);
  tovi_glove_calibration_result_free(NULL);
  tovi_tactile_calibration_summary_free(NULL);
  /* One test after all the releases: it tells that one of them stored a text, not which one. */
  if (tovi_last_error() != before) fail("release functions", "stored a text");

  /* Eight bytes are announced but none are given. The decoder has no status to return, so it
     reports through the callback and the stored text. */
  __tovi_decode_imu_data(TOVI_SUB_EVENT_DATA, NULL, 8, imu_cb, NULL);
  /* Read straight after the call, so the event has to arrive before the decoder returns. Anything
     but 1 is wrong: 0 if nothing was sent, 2 if the fault was reported twice. */
  if (g_events != 1) fail("decode_imu_data data", "no single Error event");
  /* The test for NULL comes first because strcmp may not be given a NULL pointer. */
  if (tovi_last_error() == NULL || strcmp(tovi_last_error(), "__tovi_decode_imu_data: NULL bytes with non-zero len") != 0) {
    fail("decode_imu_data data", "wrong text");
  }
  /* With no callback there is nowhere to send an event, so the stored text is the only trace. The
     length is 0 to keep the missing data from being the fault. No reset is needed before it, since
     the text left by the call above is a different one. */
  __tovi_decode_point_cloud(TOVI_SUB_EVENT_DATA, NULL, 0, NULL, NULL);
  if (tovi_last_error() == NULL || strcmp(tovi_last_error(), "__tovi_decode_point_cloud: NULL callback") != 0) {
    fail("decode_point_cloud callback", "wrong text");
  }
}

/* Makes the temporary home, runs each row of the table against the marked record, then tries the
   release functions and decoders, and at last looks for traces on disk. It returns 0 if all checks
   held, 1 if some failed, and 2 if the home could not be made and nothing was tried. */
int main(void) {
  char home[1024];
  size_t i;
  /* Has to come before the first call into the library, so that no export runs with the real home
     in place. */
  if (host_make_home(home, sizeof home, "tovi-null-args") != 0) return 2;

  /* The number of rows is taken from the array itself, so a new row is run without any change
     here. */
  for (i = 0; i < sizeof kCases / sizeof kCases[0]; ++i) {
    const Case* c = &kCases[i];
    ToviStatus s;
    const char* text;
    /* The order of these steps matters: the marks first, then the neutral text, then the call with
       nothing in between, so that whatever has changed afterwards is the work of this case. */
    mark();
    reset_last_error();
    s = c->call();
    /* Fetched before any other call into the library, which could replace the text. It is only
       borrowed here and is not freed. */
    text = tovi_last_error();
    /* A wrong status does not end the case; the text and the outputs are still checked, as they
       help to tell what went wrong. */
    if (s != c->want) {
      /* Large enough for any two 32-bit values: with two numbers of eleven characters each the
         message has 36 characters and its closing 0. */
      char why[64];
      snprintf(why, sizeof why, "status %d, want %d", (int)s, (int)c->want);
      fail(c->what, why);
    }
    /* No text at all is a failure too, and testing for it first keeps NULL away from strcmp. */
    if (text == NULL || strcmp(text, c->text) != 0) {
      /* Printed here and not through fail(), which takes just one reason, because both the text
         found and the one wanted are of use. That is why the count is raised by hand on the next
         line. */
      fprintf(stderr, "%s: text \"%s\", want \"%s\"\n", c->what, text ? text : "(null)", c->text);
      ++g_failures;
    }
    /* The two comparisons pick out the only rows where a slot seen by check_outputs may change.
       For each other row both are 0 and all its slots must keep their marks. */
    check_outputs(c->what, c->call == describe_code, c->call == auto_connect_name);
    /* tovi_glove_offline_create sets *out_pipeline to NULL before it reads its arguments. */
    if (c->call == offline_create_side || c->call == offline_create_serial ? g.pipeline != NULL
                                                                           : !marked(&g.pipeline, sizeof g.pipeline)) {
      /* In the test above, || binds tighter than the conditional operator, so either of the two
         create cases wants NULL and each other row wants the mark. offline_create_out is among the
         latter, since it passes no slot. */
      fail(c->what, "pipeline output not as expected");
    }
    /* tovi_glove_calibration_start sets *out_session to NULL once it has one. */
    if (c->call == calib_start_device ? g.session != NULL : !marked(&g.session, sizeof g.session)) {
      /* calib_start_out is not an exception here: it passes no slot, so g.session keeps its mark. */
      fail(c->what, "session output not as expected");
    }
    /* The case that passes the summary wants it all zero; each other row, tactile_cal_out
       included, must leave it marked. */
    if (c->call == tactile_cal_device ? !all_zero(&g.tactile, sizeof g.tactile) : !marked(&g.tactile, sizeof g.tactile)) {
      fail(c->what, "tactile summary not as expected");
    }
  }
  /* Comes after the loop because it stores texts of its own and uses the address of g without
     marking it again. */
  check_releases_and_decoders();
  {
    /* Sixteen bytes more than the home can take: the suffix needs six and the closing 0 one, so
       the longest home, 1023 characters, still fits and the path is not cut short. */
    char sdk_dir[sizeof home + 16];
    snprintf(sdk_dir, sizeof sdk_dir, "%s/.tovi", home);
    /* Catches what statuses and marks cannot: a call that gave the right error but had already
       begun to work on the user's files. It has to come before the tree is removed, or there would
       be nothing left to find. */
    if (host_path_exists(sdk_dir)) fail("argument checks", "reached the user registry");
  }
  /* Done before the count is looked at, so the temporary home goes away whether the checks held or
     not. */
  host_remove_tree(home);
  if (g_failures != 0) {
    fprintf(stderr, "%d failure(s)\n", g_failures);
    /* The total comes last on stderr, after the single messages, and the exit status tells the
       test runner that the run failed. */
    return 1;
  }
  return 0;
}

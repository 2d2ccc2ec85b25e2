/*
 * Describes the virtual-network state as constant row tables, which thin functions hand to
 * VmdbSchema_RunSteps. Control enters at the root table, whose Include rows call the other two
 * functions while the path stands at tarnuState/val/, so networks and interfaces become siblings
 * there. The shared state pattern comes last because it copies the finished val. Path and error
 * code travel in the context; the tables are never modified.
 */
#include "vmdbschema/tarnustateschema.h"

#include <iterator>

#include "vmdbschema/schemarows.h"
#include "vmdbschema/vmdbschema.h"

namespace {

// Error reports name this source and the line of the failing row; the
// rows of every function here are numbered in one sequence.
constexpr const char *kSource = "lib/vmdbschema/tarnustateSchema";

using namespace VmdbSchemaRow;
using namespace VmdbSchemaShort;

// Enum rows pass no count, so the closing nullptr must stay last in these lists. The rows below
// spell their default as one of the listed strings, so renaming a value means changing its row as
// well.
const char *const kDNSPolicyValues[] = {"order", "rotate", "burst", nullptr};
const char *const kPortForwardTypeValues[] = {"tcp", "udp", nullptr};
const char *const kServiceRequestValues[] = {"none", "start", "stop", "restart", nullptr};
const char *const kNicTypeValues[] = {"physical", "virtual", nullptr};
const char *const kConnectStateValValues[] = {"disconnected", "connected", nullptr};

// The order of the rows matters: val has to be complete, interfaces included, before row 7 runs,
// since the pattern gives each request a copy of val. A node declared in val after that row would
// not be there when the copy is made.
const VmdbSchemaStep kRootSteps[] = {
    Node(1, "tarnuState", NONE), Down(1),
      Node(2, "supported", BOOL, "0"),
      Node(3, "val", NONE), Down(3),
        Include(4, TarnustateSchema_DeclareVal),
        Include(5, TarnustateSchema_DeclareNic),
      Up(6),
      Include(7, VmdbSchema_DeclareStatePattern),
    Up(8),
};

// Down repeats the number of the node it enters, while Up has a number of its own. Rows 9 and 10
// descend to tarnu/#/, so row 12 declares tarnuState/val/tarnu/#/vnet; rows 62 and 63 climb back
// to val/, which puts defaultVNet and services beside tarnu, not inside it. A lost Up would place
// the later rows one level too deep.
const VmdbSchemaStep kValSteps[] = {
    Node(9, "tarnu", NONE), Down(9),
      Node(10, "#", NONE), Down(10),
        Node(11, "present", BOOL, "0"),
        Node(12, "vnet", INT, "-1"),
        Node(13, "name", STR),
        Node(14, "ipSubnetAddress", STR),
        Node(15, "ipSubnetMask", STR),
        Node(16, "bridged", BOOL, "0"),
        Node(17, "adapter", NONE), Down(17),
          Node(18, "present", BOOL, "0"),
          Node(19, "ipAddress", STR),
        Up(20),
        Node(21, "nat", NONE), Down(21),
          Node(22, "present", BOOL, "0"),
          Node(23, "ipGatewayAddress", STR),
          Node(24, "configPort", INT, "0"),
          Node(25, "activeFTP", BOOL, "1"),
          Node(26, "allowAnyOUI", BOOL, "0"),
          Node(27, "UDPTimeOut", INT, "30"),
          Enum(28, "DNSPolicy", kDNSPolicyValues, "order"),
          Node(29, "DNSTimeout", INT, "2"),
          Node(30, "DNSRetries", INT, "3"),
          Node(31, "DNSAutodetect", BOOL, "1"),
          Node(32, "NBNSTimeout", INT, "2"),
          Node(33, "NBNSRetries", INT, "3"),
          Node(34, "NBDSTimeout", INT, "3"),
          Node(35, "portForward", NONE), Down(35),
            Node(36, "#", NONE), Down(36),
              Node(37, "present", BOOL, "0"),
              Enum(38, "type", kPortForwardTypeValues, "tcp"),
              Node(39, "description", STR),
              Node(40, "hostPort", INT, "0"),
              Node(41, "guestPort", INT, "0"),
              Node(42, "ipAddress", STR),
            Up(43),
          Up(44),
          Node(45, "dnsNameServer", NONE), Down(45),
            Node(46, "#", NONE), Down(46),
              Node(47, "present", BOOL, "0"),
              Node(48, "description", STR),
              Node(49, "name", STR),
              Node(50, "ipAddress", STR),
            Up(51),
          Up(52),
        Up(53),
        Node(54, "dhcp", NONE), Down(54),
          Node(55, "present", BOOL, "0"),
          Node(56, "leaseBeginIP", STR),
          Node(57, "leaseEndIP", STR),
          Node(58, "unlimitedLease", BOOL, "1"),
          Node(59, "defaultLeaseDuration", INT, "1800"),
          Node(60, "maxLeaseDuration", INT, "7200"),
        Up(61),
      Up(62),
    Up(63),
    Node(64, "defaultVNet", INT, "0"),
    Node(65, "services", NONE), Down(65),
      Enum(66, "dhcp", kServiceRequestValues, "none"),
      Enum(67, "nat", kServiceRequestValues, "none"),
      Enum(68, "userif", kServiceRequestValues, "none"),
    Up(69),
};

// An interface's vnet defaults to -1, so it differs from network 0 until one is set. connectState
// repeats the root's arrangement on a smaller scale: its own val first, then the state pattern,
// whose relative paths resolve inside this connectState and not at tarnuState.
const VmdbSchemaStep kNicSteps[] = {
    Node(70, "nic", NONE), Down(70),
      Node(71, "#", NONE), Down(71),
        Node(72, "present", BOOL, "0"),
        Node(73, "id", INT, "-1"),
        Node(74, "name", STR),
        Node(75, "printName", STR),
        Node(76, "vnet", INT, "-1"),
        Node(77, "macAddress", STR),
        Enum(78, "type", kNicTypeValues, "physical"),
        Node(79, "active", BOOL, "0"),
        Node(80, "connectState", NONE), Down(80),
          Enum(81, "val", kConnectStateValValues, "disconnected"),
          Include(82, VmdbSchema_DeclareStatePattern),
        Up(83),
      Up(84),
    Up(85),
};

}  // namespace

void TarnustateSchema_DeclareRoot(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kRootSteps, std::size(kRootSteps));
}

// Runs from row 4 of the root table, after val has been entered. It names no parent of its own, so
// its nodes land at whatever path the context holds.
void TarnustateSchema_DeclareVal(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kValSteps, std::size(kValSteps));
}

// std::size takes the row count from the array, so a row added to the table is picked up without a
// change here.
void TarnustateSchema_DeclareNic(VmdbSchemaCtx *ctx) {
  VmdbSchema_RunSteps(ctx, kSource, kNicSteps, std::size(kNicSteps));
}

# cmake -DSOURCE_DIR=<tree> -DWORK_DIR=<scratch folder> -P LayerCheckTest.cmake
# Plants one include per file in a scratch tree shaped like ours and fails unless the layer
# check names exactly the wrong ones, in each form an include can take.
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/CheckLayers.cmake)

set(tree "${WORK_DIR}/tree")
file(REMOVE_RECURSE "${tree}")
foreach(folder IN LISTS HM_LAYERS ITEMS platform/usb platform/launch rodezoz tests/common
               tests/object tests/slot)
  file(MAKE_DIRECTORY "${tree}/${folder}")
endforeach()

# <file>|<include line>|wrong or fine
set(cases
  "object/QuotedUp.cpp|#include \"slot/CSlot.h\"|wrong"
  "object/AngleUp.cpp|#include <slot/CSlot.h>|wrong"
  "object/RelativeUp.cpp|#include \"../session/CSession.h\"|wrong"
  "runtime/AngleSpaced.h|  #  include   <p11/P11Frame.h>|wrong"
  "platform/usb/NestedRelativeUp.cpp|#include \"../../token/TokenChannel.h\"|wrong"
  "store/DialogsOutsideToken.cpp|#include <rodezoz/JW_RODezoz.h>|wrong"
  "object/QuotedBelow.cpp|#include \"token/TokenChannel.h\"|fine"
  "object/AngleBelow.cpp|#include <crypto/MbedCrypto.h>|fine"
  "object/RelativeBelow.cpp|#include \"../runtime/CRC32.h\"|fine"
  "object/SameFolder.cpp|#include \"object/CP11Obj.h\"|fine"
  "platform/usb/RelativeSibling.cpp|#include \"../launch/OpenCommand.h\"|fine"
  "token/DialogsFromToken.cpp|#include <rodezoz/JW_RODezoz.h>|fine"
  "session/OutsideLibrary.cpp|#include <openssl/evp.h>|fine"
  "session/Local.cpp|#include \"Local.h\"|fine"
  "tests/slot/OtherTestFolder.h|#include \"tests/object/FakeToken.h\"|wrong"
  "tests/slot/OtherTestFolderRelative.h|#include \"../object/FakeToken.h\"|wrong"
  "tests/slot/OtherTestFolderAngle.h|#include <tests/object/FakeToken.h>|wrong"
  "tests/slot/Common.h|#include \"tests/common/FakeToken.h\"|fine"
  "tests/slot/OwnFolder.h|#include \"tests/slot/SlotFakes.h\"|fine"
  "tests/object/Layer.h|#include \"slot/CSlot.h\"|fine"
)
set(expected "")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" fields "${case}")
  list(GET fields 0 file)
  list(GET fields 1 line)
  list(GET fields 2 verdict)
  file(WRITE "${tree}/${file}" "// planted\n${line}\n")
  if(verdict STREQUAL "wrong")
    list(APPEND expected "${file}")
  endif()
endforeach()

hm_find_layer_violations("${tree}" layer_found)
hm_find_test_folder_violations("${tree}" test_found)
set(named "")
foreach(entry IN LISTS layer_found test_found)
  string(REGEX REPLACE ":.*" "" file "${entry}")
  list(APPEND named "${file}")
endforeach()

set(errors "")
foreach(file IN LISTS expected)
  if(NOT file IN_LIST named)
    list(APPEND errors "missed: ${file}")
  endif()
endforeach()
foreach(file IN LISTS named)
  if(NOT file IN_LIST expected)
    list(APPEND errors "wrongly named: ${file}")
  endif()
endforeach()
if(errors)
  list(JOIN errors "\n  " text)
  message(FATAL_ERROR "The layer check is off on the planted tree:\n  ${text}")
endif()
list(LENGTH expected count)
message(STATUS "The layer check named all ${count} planted wrong includes and nothing else")

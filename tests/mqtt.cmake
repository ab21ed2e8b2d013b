# The MQTT edge node: its payloads and settings on their own, and the real program against a
# real broker (Debian's mosquitto, started by each case) with a Sparkplug host application in
# Python (Debian's paho-mqtt and protobuf, with the classes generated from the host's .proto).
if(TARGET metronome)
  metronome_test(mqtt_sparkplug_test SOURCES mqtt_sparkplug_test.cpp LIBS metronome_host)

  find_program(METRONOME_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
  file(STRINGS ${CMAKE_CURRENT_SOURCE_DIR}/host_mqtt_test.py mqtt_cases
    REGEX "^    def test_[a-z0-9_]+\\(")
  foreach(line IN LISTS mqtt_cases)
    string(REGEX REPLACE "^    def (test_[a-z0-9_]+)\\(.*" "\\1" case "${line}")
    add_test(NAME MqttHost.${case}
      COMMAND ${METRONOME_SYSTEM_PYTHON} ${CMAKE_CURRENT_SOURCE_DIR}/host_mqtt_test.py
        MqttHost.${case})
    set_tests_properties(MqttHost.${case} PROPERTIES TIMEOUT 180 LABELS host_mqtt_test
      ENVIRONMENT "METRONOME_PROGRAM=$<TARGET_FILE:metronome>;METRONOME_MODULE=$<TARGET_FILE:control_module>;METRONOME_COUNTER_MODULE=$<TARGET_FILE:control_module_counter>;SPARKPLUG_PYTHON_DIR=${METRONOME_SPARKPLUG_DIR};METRONOME_SANITIZE=${METRONOME_SANITIZE}")
  endforeach()
endif()

# Runs e2e_bench --quick and checks that it wrote one JSON object with the figures
# that runs are compared by, each a number.
file(REMOVE ${OUT})
execute_process(COMMAND ${BENCH} --quick --json ${OUT} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "e2e_bench --quick exited with ${rc}")
endif()
file(READ ${OUT} text)
foreach(key video_1080p_fps video_2160p_fps first_picture_ms receipt_p50_ms receipt_p99_ms
            static_cpu_percent rss_1080p_mb rss_2160p_mb host_cpu_ms_per_picture
            viewer_cpu_ms_per_picture link_100mbit_fastest_fps link_100mbit_adaptive_fps)
  string(JSON type ERROR_VARIABLE err TYPE "${text}" ${key})
  if(err OR NOT type STREQUAL "NUMBER")
    message(FATAL_ERROR "${OUT}: ${key} is not a number (${type}${err})")
  endif()
endforeach()

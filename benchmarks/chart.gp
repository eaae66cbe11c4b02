# The README's chart: the put + get + delete cycle of the queue against its
# two floors, per message size and queue size (benchmarks/report.py writes
# the data). Call with -e "datafile='...'; outfile='...'".
set terminal pngcairo size 900,480 font "DejaVu Sans,10"
set output outfile
set title "put + get + delete of one message (median of interleaved repetitions)"
set ylabel "million cycles per second"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set key top right
set bmargin 4
set grid ytics
set yrange [0:*]
plot datafile using 2:xtic(1) title "queue", \
     '' using 3 title "floor, locked per call", \
     '' using 4 title "floor, one lock"

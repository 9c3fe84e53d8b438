# The same from Python: examples/producer/queue_text.py runs tolv-queue through subprocess
# and prints "doc-2: done".
python3 "$examples/producer/queue_text.py" "$queue" doc-2 "Zeta eta theta. Iota kappa!"

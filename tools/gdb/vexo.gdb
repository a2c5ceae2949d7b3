# Commands for the VEXO model's stub, loaded by make gdb.

# monitor goto moves the guest behind GDB's back: GDB keeps the registers
# it read before, so the cache is dropped and the new stop shown.
define vgoto
  monitor goto $arg0
  maintenance flush register-cache
  frame
end
document vgoto
vgoto N: go to the stop just before instruction N of the run (N - 1
retired), back through the model's checkpoints or forward, and show it.
end

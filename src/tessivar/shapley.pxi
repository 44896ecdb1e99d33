# (no functions yet)

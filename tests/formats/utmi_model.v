// A UTMI receive interface driven from a table, one entry per clock cycle, traced to FST by the
// simulator the test builds: SETUP to address 0, the GET_DESCRIPTOR request in DATA0, ACK, IN.
`timescale 1ns / 1ps
module utmi_model;
    reg        CLK = 0, PID = 0, RXACT = 0, RXVAL = 0, VALIDH = 0;
    reg [15:0] DataOut = 0;
    // {RXACT, RXVAL, VALIDH, PID, DataOut}
    reg [19:0] cycles[0:23];
    integer    i;

    always #10 CLK = ~CLK;

    initial begin
        cycles[0]  = 20'h0_0000;
        cycles[1]  = 20'h8_0000;  // RxActive rises
        cycles[2]  = 20'hF_002D;  // SETUP, address 0
        cycles[3]  = 20'hC_0010;  // endpoint 0, CRC5
        cycles[4]  = 20'h0_0000;
        cycles[5]  = 20'h0_0000;
        cycles[6]  = 20'h8_0000;
        cycles[7]  = 20'hF_80C3;  // DATA0 80
        cycles[8]  = 20'hE_0006;  // 06 00
        cycles[9]  = 20'hE_0001;  // 01 00
        cycles[10] = 20'hE_4000;  // 00 40
        cycles[11] = 20'hE_DD00;  // 00, CRC16 DD
        cycles[12] = 20'hC_0094;  // 94
        cycles[13] = 20'h0_0000;
        cycles[14] = 20'h0_0000;
        cycles[15] = 20'h8_0000;
        cycles[16] = 20'hD_00D2;  // ACK
        cycles[17] = 20'h0_0000;
        cycles[18] = 20'h0_0000;
        cycles[19] = 20'h8_0000;
        cycles[20] = 20'hF_0069;  // IN, address 0
        cycles[21] = 20'hC_0010;  // endpoint 0, CRC5
        cycles[22] = 20'h0_0000;
        cycles[23] = 20'h0_0000;
        $dumpfile("model.fst");
        $dumpvars(0, utmi_model);
        for (i = 0; i < 24; i = i + 1) begin
            @(negedge CLK);
            {RXACT, RXVAL, VALIDH, PID, DataOut} = cycles[i];
        end
        #40 $finish;
    end
endmodule

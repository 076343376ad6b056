(function(){var de=document.documentElement,b=document.body;var vw=window.innerWidth,vh=window.innerHeight;
var sx=window.scrollX||de.scrollLeft||0,sy=window.scrollY||de.scrollTop||0;
var pw=Math.max(de.scrollWidth,b?b.scrollWidth:0),ph=Math.max(de.scrollHeight,b?b.scrollHeight:0);
function clips(v){return v==='auto'||v==='scroll'||v==='hidden';}
var all=document.getElementsByTagName('*'),boxes=[];
for(var i=0;i<all.length&&i<5000;i++){var el=all[i];var hr=el.scrollWidth-el.clientWidth,hb=el.scrollHeight-el.clientHeight;
if(hr<=8&&hb<=8)continue;if(el.clientWidth<200)continue;
var cs=getComputedStyle(el);if(!clips(cs.overflowX)&&!clips(cs.overflowY))continue;
var r=el.getBoundingClientRect();if(r.width<2||r.height<2||r.top>vh||r.bottom<0)continue;
var sel=el.tagName.toLowerCase();if(el.id)sel+='#'+el.id;else if(el.classList&&el.classList.length)sel+='.'+el.classList[0];
boxes.push({sel:sel,hiddenRight:hr>8?hr:0,hiddenBottom:hb>8?hb:0});}
boxes.sort(function(x,y){return (y.hiddenRight+y.hiddenBottom)-(x.hiddenRight+x.hiddenBottom);});
return {width:vw,height:vh,dpr:window.devicePixelRatio,page:{width:pw,height:ph},scroll:{x:Math.round(sx),y:Math.round(sy)},
offscreen:{right:Math.max(0,Math.round(pw-vw-sx)),below:Math.max(0,Math.round(ph-vh-sy)),containers:boxes.slice(0,3)}};})()
